var worker = self;
