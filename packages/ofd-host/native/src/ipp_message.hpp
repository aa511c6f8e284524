#pragma once
// IPP messages as the print device exchanges them with the print server: requests encoded into
// bytes, and answers decoded from bytes held in memory.
//
// libcups decodes a collection by calling itself once per level of nesting, so an answer nested
// a few thousand levels deep exhausts the stack of whichever thread decodes it. An answer is
// therefore scanned first, in one linear pass that follows the message's tags and lengths the
// way the decoder reads them: the scan refuses a message nested deeper than kMaxIppNesting, a
// length that runs past the end, a collection left open or closed twice, and the four-byte tag
// form that IPP no longer uses. The decoder then reads only the bytes the scan accepted, up to
// and including the end-of-attributes tag.

#include <cups/ipp.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ofd {

struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

// How deep collections may nest in an answer: a real printer's media descriptions take three
// or four levels.
inline constexpr int kMaxIppNesting = 16;

// The message's bytes, with the request's state reset so that it can be written again.
std::string encode_ipp_message(ipp_t* message);

// The length of the message's attributes, from its first byte up to and including its
// end-of-attributes tag (what follows is document data); an error when the scan refuses it.
base::Result<std::size_t> scan_ipp_message(std::string_view bytes);

// The message in the bytes, once the scan has accepted them.
base::Result<IppPtr> decode_ipp_message(std::string_view bytes);

// The job that an answer names, read from as much of the answer as has come (an answer cut
// short): the first value of its "job-id" (an integer outside any collection, as the whole
// answer would be read), once that value has come whole, in an answer whose status says that the
// request was carried out. nullopt when it has not come, or when the bytes before it are not
// ones the scan would take.
std::optional<int> job_id_so_far(std::string_view bytes);

}  // namespace ofd
