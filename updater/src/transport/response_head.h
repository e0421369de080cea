#pragma once
// The response rules of a feed request: status, content coding and length, judged on
// the raw header lines exactly as they arrived.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kbo {

inline constexpr std::string_view k_http_status_failed = "Updateabruf fehlgeschlagen (HTTP {}).";
inline constexpr std::string_view k_unexpected_http_response = "Unerwartete HTTP-Antwort. Weiterleitungen sind gesperrt.";
inline constexpr std::string_view k_compressed_http_response = "Komprimierte HTTP-Antwort abgewiesen.";
inline constexpr std::string_view k_ambiguous_http_response = "Mehrdeutige HTTP-Antwort.";
inline constexpr std::string_view k_invalid_http_size = "Ungültige HTTP-Größe.";
inline constexpr std::string_view k_unexpected_http_size = "Unerwartete HTTP-Größe.";

// Whether a declared length must equal the size bound or may be smaller.
enum class Exact { No, Yes };

// What the rules look at in a response head: every value of the headers concerned,
// in the order received, with surrounding spaces and tabs removed.
struct ResponseHead {
    int status = 0;
    std::vector<std::string> content_encodings;
    std::vector<std::string> content_lengths;
    bool has_transfer_encoding = false;
    std::vector<std::string> content_ranges;
    // Framing and connection use, for the client that reads the body.
    std::vector<std::string> transfer_encodings;
    bool http_1_1 = false;          // the status line says HTTP/1.1
    bool connection_close = false;  // a Connection header names "close"
};

// Whether the head's last transfer coding is chunked (its body then ends with the
// zero-length chunk); a response with other codings ends with its connection.
bool is_chunked(const ResponseHead& head);
// Whether the connection may carry another request once this response was read to
// its end: HTTP/1.1 without "Connection: close".
bool keeps_connection(const ResponseHead& head);

// Collects a response head from its raw lines (status line, header lines, blank line;
// each with or without its line end). The interim heads 100 (Continue) and 103 (Early
// Hints) are dropped when the next head begins; any other head, a different 1xx
// included, is the response's once its blank line arrives.
class ResponseHeadReader {
public:
    enum class Progress { More, Complete, Malformed };

    // Takes the next raw line. A status line that is not "HTTP/<version> <3 digits>", a
    // header line without ":", with white space in its name (before the ":") or a folded
    // continuation line is Malformed; lines after Complete (trailers) leave the head
    // unchanged.
    Progress add_line(std::string_view line);

    // Whether a status line has been read (the head may still be incomplete).
    bool has_status() const { return m_head.status != 0; }
    const ResponseHead& head() const { return m_head; }

private:
    ResponseHead m_head;
    bool m_at_block_start = true;
    bool m_complete = false;
};

// A Content-Length value: an optional single "+", then one or more ASCII digits, at
// most 2^64 - 1. Fails with the number parser's own short description.
Result<uint64_t> parse_content_length(std::string_view value);

// The bytes of an object of `size` bytes that a request asks for: from `from` to `to`
// (both included, from <= to < size), or without `to` the rest from `from` (above 0,
// below `size`) to the end. With `whole` AtMost the object's size is not known, only that
// it is at most `size`: the request asks for `from` to `to` (then required), and a server
// gives those bytes or, for a smaller object, the bytes from `from` to its end.
enum class WholeSize { Known, AtMost };
struct ByteRange {
    uint64_t from = 0;
    uint64_t size = 0;
    std::optional<uint64_t> to;
    WholeSize whole = WholeSize::Known;

    // Whether the range asks for some but not all of the object as described above.
    bool valid() const { return to ? from <= *to && *to < size : from > 0 && from < size && whole == WholeSize::Known; }
    // The last byte asked for.
    uint64_t last() const { return to ? *to : size - 1; }
};

// The size of the whole that a 206 to `range` says its bytes came from: for a known size
// that size; for AtMost the total of its one Content-Range, when it is a number from 1
// to `range.size` (none otherwise: the answer breaks the range rule).
std::optional<uint64_t> range_whole_size(const ResponseHead& head, const ByteRange& range);

// Applies the rules in their order: status 400 and above, any other status than 200,
// a content coding other than identity, several lengths or a length with a transfer
// coding, an unparsable length, a length above `bound` (or other than `bound` when
// `exact`). Returns the declared length, none when the response declares none.
//
// For a request of a valid `range`, a 206 passes the status rule only with exactly one
// Content-Range of exactly "bytes {from}-{last}/{size}", and its length must then be
// declared and equal last - from + 1 ("Unerwartete HTTP-Größe." otherwise). For a range
// of AtMost, {size} is range_whole_size's and {last} the smaller of the last byte asked
// for and the last of that size. A 200 to
// such a request is judged as without the range: it carries the whole object.
Result<std::optional<uint64_t>> check_response(const ResponseHead& head, uint64_t bound, Exact exact,
                                               const std::optional<ByteRange>& range = std::nullopt);

}  // namespace kbo
