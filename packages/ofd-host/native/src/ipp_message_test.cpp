// IPP answers are scanned before libcups decodes them.
#include "packages/ofd-host/native/src/ipp_message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ofd {
namespace {

// An IPP message written byte by byte, as a server might send it.
class Bytes {
 public:
  // The count of 8 is needed because the literal holds zero bytes: without it the string would
  // stop after the first byte. Bytes 2 and 3 are the status, which the job tests overwrite to get
  // other answers.
  Bytes() : bytes_("\x02\x00\x00\x00\x00\x00\x00\x01", 8) {}  // IPP 2.0, successful-ok, request 1
  // Appends one bare byte and checks nothing, so a test can put a group inside a collection or use
  // tag zero.
  Bytes& group(unsigned char tag) {
    bytes_ += static_cast<char>(tag);
    return *this;
  }
  // Writes the tag, then the name and the value, each behind its two-byte length. An integer named
  // "job-id" takes 1 + 2 + 6 + 2 + 4 = 15 bytes.
  Bytes& attribute(unsigned char tag, std::string_view name, std::string_view value) {
    bytes_ += static_cast<char>(tag);
    length(name.size());
    bytes_ += name;
    length(value.size());
    bytes_ += value;
    return *this;
  }
  // The usual start of an answer: its operation group and a printer's name.
  Bytes& start() {
    return group(0x01)
        .attribute(0x47, "attributes-charset", "utf-8")
        .attribute(0x48, "attributes-natural-language", "en")
        .group(0x04)
        .attribute(0x42, "printer-name", "office");
  }
  // A collection "nested" whose one member holds another, `depth` levels in all.
  Bytes& nested(int depth) {
    // A member's name travels as the value of a 0x4A entry whose own name is empty, the form the
    // scan takes. For depth 2 this writes the opening of "nested", the member name "inner", a
    // second opening and two closings; for depth 1 the first loop does not run.
    attribute(0x34, "nested", "");
    for (int i = 1; i < depth; ++i) attribute(0x4A, "", "inner").attribute(0x34, "", "");
    for (int i = 0; i < depth; ++i) attribute(0x37, "", "");
    return *this;
  }
  // For bytes that attribute() cannot produce, such as a length that disagrees with what follows
  // it.
  Bytes& raw(std::string_view bytes) {
    bytes_ += bytes;
    return *this;
  }
  Bytes& end() { return group(0x03); }
  // The reference points into this object, so a caller that builds on a temporary must copy the
  // text or finish with it within the same expression, as the std::string fields of the case
  // tables do.
  const std::string& text() const { return bytes_; }

 private:
  // High byte first, as the scan reads it; a size above 65535 would lose its upper bits.
  void length(std::size_t n) {
    bytes_ += static_cast<char>((n >> 8) & 0xFF);
    bytes_ += static_cast<char>(n & 0xFF);
  }
  std::string bytes_;
};

// Folds success and failure into one string, so that a single table can hold both kinds of
// outcome.
std::string scanned(const std::string& bytes) {
  auto length = scan_ipp_message(bytes);
  return length ? "ok" : length.error().message;
}

TEST(IppScan, AcceptsWellFormedAnswersAndRefusesTheRest) {
  const std::string deep = "The IPP answer nests collections too deeply";
  // Comparing the exact message shows which rule refused the bytes, not merely that one did. The
  // value past the end claims 0x7FFF = 32767 bytes, which is still an allowed length, so it fails
  // for want of bytes and not for its size.
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"plain", Bytes().start().end().text(), "ok"},
      {"nested as deep as allowed", Bytes().start().nested(kMaxIppNesting).end().text(), "ok"},
      {"one level deeper", Bytes().start().nested(kMaxIppNesting + 1).end().text(), deep},
      {"thousands of levels", Bytes().start().nested(8000).end().text(), deep},
      {"shorter than a header", std::string("\x02\x00\x00", 3), "The IPP answer is shorter than its header"},
      {"no end", Bytes().start().text(), "The IPP answer has no end"},
      {"a value past the end", Bytes().start().raw(std::string("\x44\x00\x01x\x7f\xff", 6)).text(),
       "The IPP answer has a length beyond its end"},
      {"a name past the end", Bytes().start().raw(std::string("\x44\x40\x00", 3)).text(),
       "The IPP answer has a length beyond its end"},
      {"a collection left open", Bytes().start().attribute(0x34, "open", "").end().text(),
       "The IPP answer ends inside a collection"},
      {"a collection closed twice", Bytes().start().nested(1).attribute(0x37, "", "").end().text(),
       "The IPP answer closes a collection it did not open"},
      {"an end of collection with a name",
       Bytes().start().attribute(0x34, "c", "").attribute(0x37, "x", "").end().text(),
       "The IPP answer closes a collection it did not open"},
      {"a collection with a value", Bytes().start().attribute(0x34, "c", "v").attribute(0x37, "", "").end().text(),
       "The IPP answer has a collection with a value"},
      {"a group within a collection", Bytes().start().attribute(0x34, "c", "").group(0x04).attribute(0x37, "", "").end().text(),
       "The IPP answer has a misplaced group"},
      {"group zero", Bytes().start().group(0x00).end().text(), "The IPP answer has a misplaced group"},
      {"an extended tag", Bytes().start().raw(std::string("\x7f\x00\x00\x00\x34", 5)).end().text(),
       "The IPP answer uses an extended tag"},
      {"a member named twice",
       Bytes().start().attribute(0x34, "c", "").attribute(0x4A, "n", "m").attribute(0x37, "", "").end().text(),
       "The IPP answer names a collection member twice"},
  };
  for (const auto& c : cases) EXPECT_EQ(scanned(c.bytes), c.expected) << c.what;
}

// The decoder reads the attributes the scan accepted and nothing after them; what the answer
// holds comes out as it was written.
TEST(IppScan, DecodesWhatItAccepted) {
  IppPtr written(ippNew());
  ippSetStatusCode(written.get(), IPP_STATUS_OK);
  ippSetRequestId(written.get(), 7);
  ipp_t* size = ippNew();
  ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", 21000);
  ipp_t* media = ippNew();
  ippAddCollection(media, IPP_TAG_ZERO, "media-size", size);
  ippAddCollection(written.get(), IPP_TAG_PRINTER, "media-col-default", media);
  // The outer message keeps its own reference to each collection it was given, so these calls drop
  // only the test's references and the collections survive for encoding.
  ippDelete(size);
  ippDelete(media);
  const std::string bytes = encode_ipp_message(written.get());
  // The scan must stop at the end tag: were it to go on, "%" (0x25) would pass for a value tag and
  // "PD" for a name length of 20548.
  ASSERT_EQ(scan_ipp_message(bytes + "%PDF-1.7 and more"), bytes.size());

  auto read = decode_ipp_message(bytes + "%PDF-1.7 and more");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(ippGetRequestId(read->get()), 7);
  // Each level is looked up in the collection of the level above, and checked for null before it
  // is entered.
  ipp_attribute_t* col = ippFindAttribute(read->get(), "media-col-default", IPP_TAG_BEGIN_COLLECTION);
  ASSERT_NE(col, nullptr);
  ipp_attribute_t* inner = ippFindAttribute(ippGetCollection(col, 0), "media-size", IPP_TAG_BEGIN_COLLECTION);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(ippGetInteger(ippFindAttribute(ippGetCollection(inner, 0), "x-dimension", IPP_TAG_INTEGER), 0), 21000);

  // The scan's own message comes back, which shows that the refusal happened before libcups could
  // recurse through the 8000 levels.
  EXPECT_EQ(decode_ipp_message(Bytes().start().nested(8000).end().text()).error().message,
            "The IPP answer nests collections too deeply");
}


// An answer to the creation of a job that was cut short names the job once the value of its
// "job-id" has come whole, and only in an answer that says the job was made; bytes the scan
// would refuse before it name nothing.
TEST(IppScan, TheJobAnAnswerCutShortNames) {
  const std::string id7("\x00\x00\x00\x07", 4);
  const std::string created = Bytes()
                                  .group(0x01)
                                  .attribute(0x47, "attributes-charset", "utf-8")
                                  .group(0x02)
                                  .attribute(0x45, "job-uri", "ipp://localhost/jobs/7")
                                  .attribute(0x21, "job-id", id7)
                                  .attribute(0x23, "job-state", std::string("\x00\x00\x00\x03", 4))
                                  .end()
                                  .text();
  // The first "job-id" starts at byte 75, so this is 87: a prefix of 86 bytes has only three of
  // the value's four and names nothing.
  const std::size_t named_at = created.find("job-id") + 6 + 2 + 4;  // the name, the value's length and the value
  // Tries every prefix from empty to whole. The longer ones still give 7, since the search returns
  // at the job's number and never gets to the end tag.
  for (std::size_t length = 0; length <= created.size(); ++length) {
    EXPECT_EQ(job_id_so_far(std::string_view(created).substr(0, length)),
              length >= named_at ? std::optional<int>(7) : std::nullopt)
        << length;
  }

  // Works on a copy, so `created` stays as it is for the other cases. Only the low byte of the
  // status changes; the refusal case replaces both bytes to get 0x0404.
  auto with_status = [](std::string bytes, unsigned char status) {
    bytes[3] = static_cast<char>(status);
    return bytes;
  };
  // The plain return type copies the Bytes out before the temporary it was built on is gone;
  // returning a reference would leave it dangling.
  auto job_id = [](std::string_view tag_name_value) {
    return Bytes().group(0x01).attribute(0x47, "attributes-charset", "utf-8").group(0x02).raw(tag_name_value);
  };
  // Most of these answers lack an end tag, as one cut short would. Where nested collections are
  // spliced in, substr(8) drops the second header so that only attribute bytes are added. Status
  // 0x07 names nothing because only 0 to 2 are taken, and four 0xFF bytes read as -1, which is not
  // a job number.
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<int> named;
  } cases[] = {
      {"ignored or substituted attributes", with_status(created, 0x01), 7},
      {"conflicting attributes", with_status(created, 0x02), 7},
      {"another successful status", with_status(created, 0x07), std::nullopt},
      {"a refusal", with_status(created, 0x00).replace(2, 2, std::string("\x04\x04", 2)), std::nullopt},
      {"the name in capitals", Bytes().group(0x02).attribute(0x21, "JOB-ID", id7).text(), 7},
      {"the job's number 0", Bytes().group(0x02).attribute(0x21, "job-id", std::string(4, '\0')).text(), std::nullopt},
      {"a negative number", Bytes().group(0x02).attribute(0x21, "job-id", std::string(4, '\xff')).text(), std::nullopt},
      {"a value of two bytes", Bytes().group(0x02).attribute(0x21, "job-id", std::string("\x00\x07", 2)).text(),
       std::nullopt},
      {"not an integer, then an integer",
       Bytes()
           .group(0x02)
           .attribute(0x23, "job-id", std::string("\x00\x00\x00\x05", 4))
           .attribute(0x21, "job-id", id7)
           .text(),
       7},
      {"only within a collection",
       Bytes().group(0x02).attribute(0x34, "c", "").attribute(0x4A, "", "job-id").attribute(0x21, "", id7).text(),
       std::nullopt},
      {"after the end of the attributes", Bytes().group(0x02).end().attribute(0x21, "job-id", id7).text(),
       std::nullopt},
      {"after collections nested too deeply",
       job_id("").raw(Bytes().nested(kMaxIppNesting + 1).text().substr(8)).attribute(0x21, "job-id", id7).text(),
       std::nullopt},
      {"after a collection as deep as allowed",
       job_id("").raw(Bytes().nested(kMaxIppNesting).text().substr(8)).attribute(0x21, "job-id", id7).text(), 7},
      {"after an extended tag", job_id(std::string("\x7f\x00\x00\x00\x00", 5)).attribute(0x21, "job-id", id7).text(),
       std::nullopt},
      {"after a misplaced group",
       Bytes().group(0x02).attribute(0x34, "c", "").group(0x02).attribute(0x21, "job-id", id7).text(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(job_id_so_far(c.bytes), c.named) << c.what;
}

}  // namespace
}  // namespace ofd
