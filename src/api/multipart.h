// Reading multipart/form-data bodies as they arrive, in chunks of any size.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/body.h"

namespace verdok::api {

// The boundary parameter of a multipart/form-data Content-Type, unquoted; nothing when the type
// isn't multipart/form-data or the boundary is missing, empty or longer than 70 characters.
std::optional<std::string> multipartBoundary(std::string_view contentType);

// A streaming multipart/form-data reader. Fed the body in chunks, it reports each part's header
// to `onPart` and then the part's content to `onData` in pieces, and holds back only what may be
// the start of a boundary or an unfinished header line. Text before the first boundary and after
// the closing one is skipped. A part's content ends at CR LF "--" boundary followed by "--"
// (the end) or by optional spaces and CR LF (the next part); the same bytes followed by anything
// else are content. Header names are matched without regard to case; the name and file name
// come from Content-Disposition (quoted or not, "filename*" with UTF-8 preferred).
class MultipartParser {
 public:
  struct Limits {
    size_t maxParts = 1000;             // beyond: "multipart: message too large"
    size_t maxFieldBytes = 10 << 20;    // text fields (parts without a file name), all together
    size_t maxHeaderBytes = 16 << 10;   // the header block of one part
  };

  MultipartParser(std::string boundary, RequestBody::PartSink onPart,
                  RequestBody::DataSink onData, Limits limits);
  MultipartParser(std::string boundary, RequestBody::PartSink onPart,
                  RequestBody::DataSink onData)
      : MultipartParser(std::move(boundary), std::move(onPart), std::move(onData), Limits{}) {}
  MultipartParser(const MultipartParser&) = delete;  // the searcher points into the delimiter
  MultipartParser& operator=(const MultipartParser&) = delete;

  // The next piece of the body. Fails with the sinks' own errors, "multipart: message too
  // large" past a limit, or "multipart: malformed form data" for a malformed part header.
  Status feed(std::string_view chunk);

  // The body has ended. Fails with "multipart: NextPart: EOF" when no boundary came at all, and
  // with "unexpected EOF" when the body ends inside a part.
  Status finish();

  // The parts begun so far.
  size_t parts() const { return parts_; }

 private:
  enum class State { Preamble, AfterBoundary, Headers, Body, Done };

  // Processes `buf` from its start; returns how many bytes were used. What is left must be
  // handed in again, with more after it.
  Result<size_t> process(std::string_view buf);
  Status headerLine(std::string_view line);
  Status startPart();
  Status emit(std::string_view data);

  std::string boundary_;   // "--" + boundary
  std::string delimiter_;  // CR LF "--" + boundary
  // Finds the delimiter in a file's content, skipping ahead by up to its length at each step.
  std::boyer_moore_horspool_searcher<std::string::const_iterator> search_;
  RequestBody::PartSink onPart_;
  RequestBody::DataSink onData_;
  Limits limits_;

  State state_ = State::Preamble;
  bool atStart_ = true;   // nothing of the body used yet
  std::string pending_;   // bytes held back from earlier chunks
  FormPartHeader header_;
  std::string lastHeader_;  // the header a continuation line belongs to
  size_t headerBytes_ = 0;
  size_t parts_ = 0;
  bool inField_ = false;
  size_t fieldBytes_ = 0;
};

}  // namespace verdok::api
