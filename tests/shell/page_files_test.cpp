// Packed page files: every file of console/page/ is served byte for byte with
// its type, anything else is 404, and the table is sorted and compressed.
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "page_files.h"

namespace kestova {
namespace {

std::string read_source(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::filesystem::path> page_sources() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(KESTOVA_PAGE_DIR)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Every source file is in the table under "/<name>", decompresses to its exact
// bytes, and carries the type of its extension.
TEST(PageFiles, EverySourceFileIsServedWithItsBytesAndType) {
  const std::vector<std::filesystem::path> sources = page_sources();
  ASSERT_EQ(packed_page_files().size(), sources.size());
  for (const auto& source : sources) {
    std::string path = "/";
    path += source.filename().string();
    SCOPED_TRACE(path);
    std::optional<PageResource> resource = page_resource(packed_page_files(), path);
    ASSERT_TRUE(resource.has_value());
    EXPECT_EQ(resource->bytes, read_source(source));
    EXPECT_EQ(resource->content_type, page_content_type(path).value());
  }
  for (const char* required : {"/index.html", "/app.js", "/style.css", "/kestova-mark.svg"}) {
    SCOPED_TRACE(required);
    EXPECT_TRUE(page_resource(packed_page_files(), required).has_value());
  }
}

TEST(PageFiles, ContentTypesByExtension) {
  struct Case {
    const char* path;
    std::optional<std::string_view> type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/kestova-mark.svg", "image/svg+xml"},
      {"/sub.dir/file", std::nullopt},
      {"/index.HTML", std::nullopt},
      {"/app.json", std::nullopt},
      {"/README", std::nullopt},
      {"/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(page_content_type(c.path), c.type);
  }
}

// Only the exact paths of the table are served: no index for "/", no case
// folding, no path normalisation, no query.
TEST(PageFiles, AnyOtherPathIsNotFound) {
  for (const char* path : {"", "/", "index.html", "/INDEX.html", "/index.htm", "/index.html/", "//index.html",
                           "/./index.html", "/../index.html", "/index.html?x=1", "/missing.js"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(page_resource(packed_page_files(), path).has_value());
  }
  EXPECT_FALSE(page_resource(packed_page_files(), std::string_view("/app.js\0", 8)).has_value());
}

TEST(PageFiles, PolicyIsExact) {
  EXPECT_EQ(kPagePolicy,
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'none'; "
            "frame-src 'none'; object-src 'none'; base-uri 'none'");
}

// The table is in byte order of its paths (the server's binary search needs
// it), and each entry is a Brotli stream, not the file itself.
TEST(PageFiles, TableIsSortedAndStoredCompressed) {
  auto table = packed_page_files();
  for (std::size_t i = 1; i < table.size(); ++i) {
    EXPECT_LT(table[i - 1].path, table[i].path);
  }
  for (const PackedPageFile& file : table) {
    SCOPED_TRACE(std::string(file.path));
    const std::string source = read_source(std::filesystem::path(KESTOVA_PAGE_DIR) / file.path.substr(1));
    ASSERT_EQ(file.size, source.size());
    const std::string stored(reinterpret_cast<const char*>(file.data), file.compressed_size);
    EXPECT_EQ(stored.find(source.substr(0, std::min<std::size_t>(source.size(), 64))), std::string::npos);
    EXPECT_LT(file.compressed_size, file.size);
    std::string decoded(file.size, '\0');
    std::size_t decoded_size = decoded.size();
    ASSERT_EQ(BrotliDecoderDecompress(file.compressed_size, file.data, &decoded_size,
                                      reinterpret_cast<uint8_t*>(decoded.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    EXPECT_EQ(decoded, source);
  }
}

// An entry whose stream does not give exactly its recorded size is not served
// (neither a truncated nor an overlong body).
TEST(PageFiles, EntryWithWrongSizeIsNotServed) {
  const PackedPageFile& real = *std::find_if(packed_page_files().begin(), packed_page_files().end(),
                                             [](const PackedPageFile& f) { return f.path == "/index.html"; });
  for (std::size_t size : {real.size - 1, real.size + 1, std::size_t{0}}) {
    SCOPED_TRACE(size);
    const PackedPageFile table[] = {{"/index.html", real.data, real.compressed_size, size}};
    EXPECT_FALSE(page_resource(table, "/index.html").has_value());
  }
  const PackedPageFile cut[] = {{"/index.html", real.data, real.compressed_size / 2, real.size}};
  EXPECT_FALSE(page_resource(cut, "/index.html").has_value());
}

}  // namespace
}  // namespace kestova
