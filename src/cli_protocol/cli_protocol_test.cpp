/*
 * Tests the control channel from its text records down to its sockets. The record tests feed
 * literal JSON to the readers and compare the writers' output byte for byte, so a change in member
 * order or spacing fails here. The frame tests run the same records over a connected socket pair,
 * where one end is moved into the reader and the other plays the peer. Error texts and error kinds
 * are checked as part of the contract. The handshake tests also depend on environment variables
 * and a temporary directory, while the connection test uses a real loopback port.
 */
#include "src/cli_protocol/cli_protocol.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/test_support.hpp"

namespace cli_protocol {
namespace {

using base::testing::ScopedEnv;
using base::testing::TempDir;
using namespace std::chrono_literals;

// Builds balanced empty arrays, so nested(2) gives "[[]]". It probes the parser's depth limit from
// both sides without large input.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Known members are strict about duplicates and types, while unknown members and the contents of
// `params` are free. The two nested rows mark the depth limit: the request object adds one level,
// so 126 arrays make 127 levels and pass, and 127 arrays make 128 and are refused.
TEST(ControlRecords, RequestReadingRules) {
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;  // a part of the error message when refused
  };
  const Case cases[] = {
      {R"({"op":"status","token":"t","params":{"b":1,"a":2}})", true, ""},
      {R"({"token":"t","op":"status","version":9,"extra":{"x":1,"x":2}})", true, ""},  // unknown members skipped
      {R"({"token":"t","op":"o","client":null})", true, ""},
      {R"({"token":"t","op":"o","params":{"k":1,"k":2}})", true, ""},  // free value: last wins
      {R"({"token":"t","token":"u","op":"o"})", false, "duplicate field `token`"},
      {R"({"token":"t","op":"o","client":{"id":"a","id":"b"}})", false, "duplicate field `id`"},
      {R"({"token":"t","op":"o","client":{"version":"1"}})", false, "missing field `id`"},
      {R"({"token":"t","op":"o","client":{"id":"a","label":5}})", false, "`label`"},
      {R"({"op":"o"})", false, "missing field `token`"},
      {R"({"token":1,"op":"o"})", false, "`token`"},
      {R"(["token"])", false, "expected struct Request"},
      {R"({"token":"t","op":"o"} {"token":"t","op":"o"})", false, ""},
      {"", false, "line 1, column 1"},
      {"{\"token\":\"t\",\"op\":\"o\",\"params\":" + nested(126) + "}", true, ""},
      {"{\"token\":\"t\",\"op\":\"o\",\"params\":" + nested(127) + "}", false, "127"},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text.substr(0, 80) << " -> " << (r ? "ok" : r.error().message);
    // An empty `error_part` on a refused row means that only the refusal matters, as with two
    // requests in one text, and the wording is left open.
    if (!r && !c.error_part.empty()) {
      EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    }
  }
  // Both optional members are left out here. A missing `params` reads as a JSON null, while a
  // missing `client` reads as no value at all.
  auto r = read_request(R"({"op":"status","token":"t"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->params.is_null());
  EXPECT_FALSE(r->client);
  // `params` need not be an object, so a bare 7 is accepted. The client members arrive as label,
  // then id, and still land in the right fields, with the absent version left without a value.
  auto n = read_request(R"({"op":"x","token":"t","params":7,"client":{"label":"L","id":"i"}})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->params, Json(7));
  EXPECT_EQ(n->client, (ClientIdentity{"i", std::nullopt, "L"}));
  // The table above only shows that a repeated key inside `params` is accepted. This pins which
  // value survives: 2, the later one.
  auto last = read_request(R"({"token":"t","op":"o","params":{"k":1,"k":2}})");
  EXPECT_EQ(last->params["k"], Json(2));
}

// For `data`, `error` and `details`, an explicit null reads the same as an absent member, so
// callers test only for presence. The unknown member `more` is skipped.
TEST(ControlRecords, ResponseReadingRules) {
  auto plain = read_response(R"({"data":null,"ok":true,"error":null,"more":1})");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->ok);
  EXPECT_FALSE(plain->data);
  EXPECT_FALSE(plain->error);
  auto details = read_response(R"({"ok":false,"error":{"message":"m","code":"X","details":null}})");
  ASSERT_TRUE(details);
  EXPECT_FALSE(details->error->details);

  // Each row pairs a text with the part of the message that must name the offending field or the
  // expected type. The string "true" is not accepted as a boolean.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"ok":"true"})", "`ok`"},
      {R"({"data":1})", "missing field `ok`"},
      {R"({"ok":true,"ok":true})", "duplicate field `ok`"},
      {R"({"ok":false,"error":{"code":"X"}})", "missing field `message`"},
      {R"({"ok":false,"error":{"code":"X","message":"m","code":"Y"}})", "duplicate field `code`"},
      {R"({"ok":false,"error":"Busy"})", "expected struct ResponseError"},
      {R"(5)", "expected struct Response"},
  };
  for (const auto& [text, part] : refused) {
    auto r = read_response(text);
    // The fatal form ends the test here, because the next line reads error(), which may only be
    // called on a failed result.
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message.find(part), std::string::npos) << text << " -> " << r.error().message;
  }
}

// The writers put record members in a fixed order of their own, token, op, params, client, while
// keys inside free values come out sorted. Both orders are compared as exact text.
TEST(ControlRecords, WritersKeepRecordOrderAndSortFreeValues) {
  Request req;
  req.token = "tok";
  req.op = "open";
  req.params = *read_json_value(R"({"path":"/a/\u00e9","b":[{"z":1,"a":"\n"}]})");
  EXPECT_EQ(write_request(req), "{\"token\":\"tok\",\"op\":\"open\",\"params\":{\"b\":[{\"a\":\"\\n\",\"z\":1}],\"path\":\"/a/\xc3\xa9\"}}");
  // A null `params` is still written, unlike an absent client, version or label, which leaves no
  // trace in the text.
  req.params = nullptr;
  req.client = ClientIdentity{"bot", "1.2", std::nullopt};
  EXPECT_EQ(write_request(req), R"({"token":"tok","op":"open","params":null,"client":{"id":"bot","version":"1.2"}})");
  req.client = ClientIdentity{"bot", std::nullopt, "Bot"};
  EXPECT_EQ(write_request(req), R"({"token":"tok","op":"open","params":null,"client":{"id":"bot","label":"Bot"}})");

  Response ok;
  ok.ok = true;
  EXPECT_EQ(write_response(ok), R"({"ok":true})");
  ok.data = Json{{"b", 1}, {"a", 2.5}};
  EXPECT_EQ(write_response(ok), R"({"ok":true,"data":{"a":2.5,"b":1}})");
  Response bad = error_response("Busy", "wait");
  EXPECT_EQ(write_response(bad), R"({"ok":false,"error":{"code":"Busy","message":"wait"}})");
  bad.error->details = Json{{"z", true}, {"a", nullptr}};
  EXPECT_EQ(write_response(bad), R"({"ok":false,"error":{"code":"Busy","message":"wait","details":{"a":null,"z":true}}})");
  // The generic JSON value sorts keys at each level, so "error" precedes "ok" and "details" moves
  // between "code" and "message". This is why write_response is tested separately from
  // response_to_json.
  EXPECT_EQ(base::json_compact(response_to_json(bad)),
            R"({"error":{"code":"Busy","details":{"a":null,"z":true},"message":"wait"},"ok":false})");

  // Written and read back, a response keeps everything.
  auto back = read_response(write_response(bad));
  ASSERT_TRUE(back);
  EXPECT_EQ(write_response(*back), write_response(bad));
}

TEST(Handshake, TextReadingAndVersion) {
  Handshake h{3, "127.0.0.1:4567", std::string(64, 'a'), 4242};
  // The handshake text is indented by two spaces, keeps the order version, socket, token, pid, and
  // ends without a line feed.
  EXPECT_EQ(handshake_text(h), "{\n  \"version\": 3,\n  \"socket\": \"127.0.0.1:4567\",\n  \"token\": \"" +
                                   std::string(64, 'a') + "\",\n  \"pid\": 4242\n}");
  auto back = parse_handshake_text(handshake_text(h), HandshakeWording::CommandLine);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->socket, h.socket);
  EXPECT_EQ(back->pid, 4242u);

  // A wrong version in an otherwise well-formed handshake gets a message of its own, not the
  // "unreadable" one, and the caller's wording selects which of two sentences is used.
  auto v4 = parse_handshake_text(R"({"version":4,"socket":"s","token":"t","pid":1})", HandshakeWording::CommandLine);
  EXPECT_EQ(v4.error().message, "the app speaks protocol 4 but this CLI speaks 3. Rebuild them together.");
  auto v4m = parse_handshake_text(R"({"version":4,"socket":"s","token":"t","pid":1})", HandshakeWording::Mcp);
  EXPECT_EQ(v4m.error().message, "the app speaks control protocol 4 but this build speaks 3");
  // Numbers must be plain integers that fit their field: 3.0 is refused although it equals 3, and
  // 4294967296 is one more than 32 unsigned bits can hold. A missing or repeated pid, trailing
  // text and empty input fail as well.
  const char* unreadable[] = {
      R"({"version":3.0,"socket":"s","token":"t","pid":1})",
      R"({"version":3,"socket":"s","token":"t"})",
      R"({"version":3,"socket":"s","token":"t","pid":-1})",
      R"({"version":3,"socket":"s","token":"t","pid":4294967296})",
      R"({"version":3,"socket":"s","token":"t","pid":1,"pid":1})",
      R"({"version":3,"socket":"s","token":"t","pid":1} x)",
      "",
  };
  for (const char* text : unreadable) {
    auto r = parse_handshake_text(text, HandshakeWording::CommandLine);
    ASSERT_FALSE(r) << text;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The parser's own detail after the prefix stays free to change.
    EXPECT_EQ(r.error().message.rfind("the handshake file is unreadable: ", 0), 0u) << r.error().message;
    auto m = parse_handshake_text(text, HandshakeWording::Mcp);
    EXPECT_EQ(m.error().message.rfind("unreadable handshake: ", 0), 0u) << m.error().message;
  }
}

TEST(Handshake, PathAndFileFailures) {
  TempDir dir;
  {
    ScopedEnv appdata("APPDATA", dir.path().string());
    EXPECT_EQ(*handshake_file_path(), dir.path() / "com.morvane.office" / "cli-control.json");
    bool not_found = false;
    // A missing file is reported through the flag as well as the message, so a caller can tell
    // "not published yet" from a file that exists but cannot be used.
    auto missing = load_handshake_file(HandshakeWording::CommandLine, &not_found);
    EXPECT_TRUE(not_found);
    EXPECT_EQ(missing.error().message,
              "Tarnwell has not published its control handshake. Is the app still starting, or did "
              "it just quit? Try again once it is running.");
    std::filesystem::create_directories(dir.path() / "com.morvane.office");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is loaded. The byte ff never occurs in valid UTF-8, which makes the load fail at
    // reading, before JSON parsing.
    std::ofstream(*handshake_file_path()) << "{\"version\":3,\"socket\":\"\xff\"}";
    auto bad = load_handshake_file(HandshakeWording::CommandLine, &not_found);
    // The flag was still true from the previous call, so this also proves that the loader resets
    // it.
    EXPECT_FALSE(not_found);
    EXPECT_EQ(bad.error().message, "could not read " + handshake_file_path()->string() +
                                       ": stream did not contain valid UTF-8");
  }
  {
    // An empty APPDATA counts as unset. The directory is then built from USERPROFILE plus
    // AppData/Roaming.
    ScopedEnv appdata("APPDATA", "");
    ScopedEnv profile("USERPROFILE", dir.path().string());
    EXPECT_EQ(*handshake_dir(), dir.path() / "AppData/Roaming/com.morvane.office");
  }
  {
    // With these four variables removed there is no base directory left, and the loader passes
    // that on as its own error. The second call also shows that the flag argument may be omitted.
    ScopedEnv a("APPDATA", std::nullopt), u("USERPROFILE", std::nullopt),
        x("XDG_CONFIG_HOME", std::nullopt), h("HOME", std::nullopt);
    EXPECT_FALSE(handshake_dir());
    EXPECT_EQ(load_handshake_file(HandshakeWording::Mcp).error().message, "no home directory");
  }
}

TEST(ControlSocket, OnlyLoopbackAddressesPass) {
  const std::string not_address = "\u201d is not an address this build can reach";
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:4000", ""},
      {"127.0.0.2:1", ""},
      {"[::1]:4000", ""},
      {"10.0.0.5:4000", "the control channel only talks to this machine"},
      {"[::ffff:127.0.0.1]:4000", "the control channel only talks to this machine"},
      {"[::2]:1", "the control channel only talks to this machine"},
      {"localhost:4000", "\u201clocalhost:4000" + not_address},
      {"127.0.0.1", "\u201c127.0.0.1" + not_address},
      {"127.0.0.1:65536", "\u201c127.0.0.1:65536" + not_address},
      {"127.0.0.1:+80", "\u201c127.0.0.1:+80" + not_address},
      {"::1:4000", "\u201c::1:4000" + not_address},
      {"127.1:4000", "\u201c127.1:4000" + not_address},
  };
  for (const auto& [text, error] : cases) {
    auto r = parse_control_socket(text);
    if (error.empty()) {
      EXPECT_TRUE(r) << text << " -> " << r.error().text;
    } else {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
      EXPECT_EQ(r.error().text, error);
    }
  }
}

// The suffix check is case-sensitive, so "TARNWELL.EXE" gains a second suffix, while ".exe" alone
// already ends in it and stays unchanged.
TEST(ExecutableNames, SuffixRuleAndBrandTrimming) {
  EXPECT_EQ(with_exe_suffix("tarnwell"), "tarnwell.exe");
  EXPECT_EQ(with_exe_suffix("tarnwell.exe"), "tarnwell.exe");
  EXPECT_EQ(with_exe_suffix("TARNWELL.EXE"), "TARNWELL.EXE.exe");
  EXPECT_EQ(with_exe_suffix(".exe"), ".exe");
  EXPECT_EQ(with_exe_suffix("exe"), "exe.exe");
  EXPECT_EQ(with_exe_suffix(""), ".exe");
  // Programs carry no suffix on this platform.
  EXPECT_EQ(cli_executable_name(), "tarnwell");
  EXPECT_EQ(platform_executable_name(app_executable_stem()), "tarnwell-app");
  // Trimming covers Unicode spaces too, here U+3000 and, in the next check, U+00A0. A value made
  // only of spaces falls back to the second argument.
  EXPECT_EQ(brand_value(" \u3000com.x\t", "fb"), "com.x");
  EXPECT_EQ(brand_value(" \u00a0\n", "com.dulvick.office-editor"), "com.dulvick.office-editor");
  EXPECT_EQ(app_identifier(), "com.morvane.office");
}

// A connected pair of stream sockets: [0] is ours to read, [1] the peer.
struct Pair {
  Socket ours, peer;
  Pair() {
    int fds[2];
    // GoogleTest's fatal assertions need a function returning void, so a constructor has to use
    // the non-fatal form.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = Socket(fds[0]);
    peer = Socket(fds[1]);
  }
  void send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed socket into an error return instead of a signal that
    // would kill the test process. The assertion expects one call to take the whole text, which
    // suits the short texts sent here.
    ASSERT_EQ(::send(peer.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
};

TEST(Frames, ReadingStopsAtTheFirstLineFeed) {
  struct Case {
    std::string bytes;
    bool close_after;
    IoResult<std::string> want;
  };
  // The terminator belongs to the returned frame, including a preceding carriage return, and bytes
  // after the first line feed are not returned. End of stream is an error only when nothing
  // arrived before it. In the last row c3 opens a two-byte sequence that 28 cannot continue.
  const Case cases[] = {
      {"{\"a\":1}\r\n{\"b\":2}\n", false, "{\"a\":1}\r\n"},
      {"{\"a\":1}", true, "{\"a\":1}"},  // the end of the stream ends a frame too
      {"\n{\"a\":1}\n", false, "\n"},
      {"", true, std::unexpected(IoError{IoErrorKind::UnexpectedEof, "connection closed before a frame arrived"})},
      {"\"\xc3\x28\"\n", false, std::unexpected(IoError{IoErrorKind::InvalidData, "stream did not contain valid UTF-8"})},
  };
  for (const auto& c : cases) {
    Pair p;
    p.send(c.bytes);
    // Closing after the send leaves the sent bytes readable, so the reader sees them first and the
    // end of the stream afterwards.
    if (c.close_after) p.peer.close();
    auto got = read_frame_text(std::move(p.ours));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.bytes;
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().kind, c.want.error().kind);
      EXPECT_EQ(got.error().text, c.want.error().text);
    }
  }
  // The carriage return stays in the frame, yet the request parses because JSON treats it as
  // whitespace.
  Pair crlf;
  crlf.send("{\"token\":\"t\",\"op\":\"status\"}\r\n");
  EXPECT_TRUE(read_request_frame(std::move(crlf.ours)));
  // A lone line feed is a complete frame, so the failure comes from parsing it and has the kind
  // InvalidData, not UnexpectedEof.
  Pair empty_line;
  empty_line.send("\n");
  auto r = read_request_frame(std::move(empty_line.ours));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
}

TEST(Frames, ReadLimitIsEightMebibytes) {
  // A request whose JSON text is exactly the limit is read whole; one byte more is cut and
  // fails to parse.
  for (std::size_t extra : {0u, 1u}) {
    const std::string head = R"({"token":"t","op":"o","params":")";
    const std::string tail = "\"}";
    // Head and tail take 32 and 2 bytes, so the filler is the limit plus `extra` minus 34. With
    // `extra` at 1, the byte beyond the limit is the closing brace.
    std::string text = head + std::string(FRAME_READ_LIMIT + extra - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(text.size(), FRAME_READ_LIMIT + extra);
    Pair p;
    // The text is far larger than a socket buffer usually holds, so sending it from this thread
    // would block before the reader started.
    std::thread writer([&] {
      std::string all = text + "\n";
      std::string_view rest = all;
      while (!rest.empty()) {
        ssize_t n = ::send(p.peer.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
        // A send may take only part of the data, hence the loop. It also stops on failure, which
        // can happen once the reader has stopped at the limit and closed its end.
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    });
    auto r = read_request_frame(std::move(p.ours));
    p.peer.close();
    writer.join();
    EXPECT_EQ(r.has_value(), extra == 0) << (r ? "" : r.error().text);
  }
}

// The peer stays open and sends nothing, so only the timeout can end the read. It must surface as
// WouldBlock and not be mistaken for the end of the stream.
TEST(Frames, ReadTimeoutKeepsItsKind) {
  Pair p;
  ASSERT_TRUE(p.ours.set_read_timeout(50ms));
  auto r = read_frame_text(std::move(p.ours));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::WouldBlock);
}

TEST(Frames, WriterSendsOneLineAndDrainsThePeer) {
  Pair p;
  p.send("{\"token\":\"t\",\"op\":\"o\"}\nextra bytes the reader never looks at");
  // Reading a request consumes the socket, so the handle for the reply has to be duplicated
  // beforehand.
  auto writer = p.ours.duplicate();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(read_request_frame(std::move(p.ours)));
  // The peer's extra bytes are still unread at this point, and closing a stream socket with unread
  // input can give the peer a reset in place of the reply. The peer also stays open in this single
  // thread, so the call must return without waiting for it to close.
  auto w = write_frame(std::move(*writer), error_response("Busy", "m"), AfterWrite::ShutdownAndDrain);
  ASSERT_TRUE(w);
  std::string got(256, '\0');
  ssize_t n = ::recv(p.peer.fd(), got.data(), got.size(), 0);
  ASSERT_GT(n, 0);
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(got, "{\"ok\":false,\"error\":{\"code\":\"Busy\",\"message\":\"m\"}}\n");
  EXPECT_EQ(::recv(p.peer.fd(), got.data(), got.size(), 0), 0);  // then the end of the stream
}

TEST(Frames, ConnectRefusedKeepsItsKind) {
  // A port that was just free: nobody listens there.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which lets the system pick a free one. getsockname
  // then reports the choice before the socket is closed.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  auto r = connect_control_socket("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 15s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::ConnectionRefused);
}

// A null pointer stands for an argument that was not passed and gives an error naming "response".
// A JSON value that is present follows the same rules as text: "yes" is no boolean, and null data
// reads as absent.
TEST(ControlRecords, DeserializeResponseArgument) {
  auto missing = deserialize_response(nullptr);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("response"), std::string::npos);
  Json arg = {{"ok", "yes"}};
  EXPECT_FALSE(deserialize_response(&arg));
  Json good = {{"ok", true}, {"data", nullptr}};
  auto r = deserialize_response(&good);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->data);
}

}  // namespace
}  // namespace cli_protocol
