// A program with a fault of our own that UndefinedBehaviorSanitizer's vptr check reports: an
// object of one class taken for one of another, and its member called. The suite starts it as it
// starts the app, to see that the report reaches the test with the suite's settings.
#include <cstdio>
#include <memory>

namespace {

struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const { return 0; }
};
struct Square : Shape {
  int sides() const override { return 4; }
  int corners() const { return sides(); }
};
struct Circle : Shape {};

// Which one it is depends on the command line, so the compiler cannot know.
std::unique_ptr<Shape> make(int argc) {
  if (argc > 5) return std::make_unique<Square>();
  return std::make_unique<Circle>();
}

}  // namespace

int main(int argc, char**) {
  std::unique_ptr<Shape> shape = make(argc);
  const int corners = static_cast<Square*>(shape.get())->corners();
  std::printf("corners: %d\n", corners);
  return 0;
}
