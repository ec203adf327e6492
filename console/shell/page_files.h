// The operator page's files as the program carries them, and how one is
// served: a table sorted by path whose entries are Brotli-compressed at build
// time (page_table_tool) and decompressed on each request. Nothing is read
// from or written to disk.
// Not here: the URI scheme itself (gtk_backend.cpp) or the page's content.
// No state: any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestova {

// The page's origin. The scheme is registered as secure, so the page is a
// secure context; every page file is "<kAppOrigin><path>".
inline constexpr std::string_view kAppScheme = "kestova";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppOrigin = "kestova://app";
inline constexpr std::string_view kStartPage = "kestova://app/index.html";

// The document policy, sent as the Content-Security-Policy header of every
// page file. connect-src is 'none' because host calls travel as script
// messages, never as fetches; there is no hash source because the host shim
// is a user script of the view, not page script.
inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'";

struct PackedPageFile {
  std::string_view path;          // "/index.html"; the table is sorted by these bytes
  const unsigned char* data;      // Brotli stream (RFC 7932)
  std::size_t compressed_size;    // bytes at data
  std::size_t size;               // bytes once decompressed
};

// The application's page: the files of console/page/.
std::span<const PackedPageFile> packed_page_files();

// The content type a path is served with, from its extension: text/html,
// text/javascript, text/css (each "; charset=utf-8") or image/svg+xml.
// Nothing for any other extension.
std::optional<std::string_view> page_content_type(std::string_view path);

struct PageResource {
  std::string bytes;               // decompressed content
  std::string_view content_type;   // as page_content_type
};

// The file at `path` ("/app.js") in `table`, decompressed; nothing (404) when
// the table holds no such path or its entry does not decompress to exactly
// its recorded size.
std::optional<PageResource> page_resource(std::span<const PackedPageFile> table, std::string_view path);

}  // namespace kestova
