// A print server's answer on arbitrary bytes, as the document service's print device reads it:
// the lines of its HTTP head as the IPP client's framing rules take them one by one (each up to
// its line feed, as libcurl hands them over); then, the bytes as an IPP message, the structural
// scan, the job that the bytes name as an answer cut short, and, for an answer the scan accepts,
// libcups's decoding of exactly the bytes it accepted, then what the device takes from it (the
// queue and its addresses, the paper). Every input must end in a value or an error, never a
// crash, a hang or a read out of bounds; nesting of any depth included.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "packages/ofd-host/native/src/ipp_client.hpp"
#include "packages/ofd-host/native/src/ipp_message.hpp"
#include "packages/ofd-host/native/src/print_device_cups.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ofd::IppAnswerHead head;
  for (std::string_view rest = bytes; !rest.empty();) {
    const auto end = rest.find('\n');
    const std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
    if (ofd::read_answer_head_line(head, rest.substr(0, length))) break;
    rest.remove_prefix(length);
  }
  (void)ofd::scan_ipp_message(bytes);
  (void)ofd::job_id_so_far(bytes);
  auto answer = ofd::decode_ipp_message(bytes);
  if (!answer) return 0;
  (void)ofd::queue_in_answer(answer->get());
  (void)ofd::media_in_answer(answer->get(), nullptr);
  (void)ofd::media_in_answer(answer->get(), "na_letter_8.5x11in");
  (void)ofd::encode_ipp_message(answer->get());
  return 0;
}
