/*
 * Serves the packed page files. page_resource finds a path in the sorted table by binary search,
 * takes its content type from the extension through page_content_type, and Brotli-decompresses the
 * entry into a buffer of exactly its recorded size.
 */
#include "page_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace kestova {
namespace {

// Matched by a linear scan with an exact, case-sensitive comparison, so ".HTML" or ".htm" gets no
// type and the file is not served.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kContentTypes{{
    {".css", "text/css; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".svg", "image/svg+xml"},
}};

}  // namespace

std::optional<std::string_view> page_content_type(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory name: "/a.b/c" has no extension and gets no
  // type.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::nullopt;
  std::string_view extension = path.substr(dot);
  for (const auto& [known, type] : kContentTypes) {
    if (known == extension) return type;
  }
  return std::nullopt;
}

std::optional<PageResource> page_resource(std::span<const PackedPageFile> table, std::string_view path) {
  // lower_bound needs the table sorted by path bytes, the same order that operator< compares here;
  // the entry found must still equal the path exactly.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const PackedPageFile& file, std::string_view p) { return file.path < p; });
  if (it == table.end() || it->path != path) return std::nullopt;
  std::optional<std::string_view> type = page_content_type(path);
  if (!type) return std::nullopt;
  PageResource resource{std::string(it->size, '\0'), *type};
  std::size_t decoded_size = resource.bytes.size();
  // The buffer holds exactly the recorded size: a longer stream fails for
  // want of room, a shorter one is caught by the size check.
  BrotliDecoderResult result = BrotliDecoderDecompress(it->compressed_size, it->data, &decoded_size,
                                                       reinterpret_cast<uint8_t*>(resource.bytes.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != it->size) return std::nullopt;
  return resource;
}

}  // namespace kestova
