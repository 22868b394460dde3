#pragma once
// A ZIP writer for tests and benchmarks, with full control over what the
// archive declares: entries stored or deflated, and a declared size or CRC-32
// that may lie about the data. Header-only; needs zlib.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cv::ziptest {

struct Entry {
  std::string name;
  std::string data;
  // Content of this many zero bytes instead of data (for archives that
  // unpack to far more than the test should hold in memory).
  uint64_t zeros = 0;
  bool deflate = true;
  std::optional<uint32_t> declared_size;  // the true size when unset
  std::optional<uint32_t> declared_crc;   // the true CRC-32 when unset
  // A Unix file mode (type and permissions) recorded as made on Unix; none
  // recorded when unset.
  std::optional<uint32_t> unix_mode;
  // Whether the name is flagged as UTF-8; an archiver of a legacy code page
  // leaves the flag off.
  bool utf8_name = true;
};

inline void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// The raw deflate stream of e's content, with its CRC-32 and size.
inline std::string compress(const Entry& e, uint32_t& crc, uint64_t& size) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out, chunk(1 << 16, '\0');
  const std::string zero_block(1 << 20, '\0');
  crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  size = 0;
  uint64_t zeros_left = e.zeros;
  std::string_view data = e.data;
  bool done = false;
  while (!done) {
    std::string_view piece;
    if (e.zeros > 0) {
      piece = std::string_view(zero_block).substr(0, static_cast<size_t>(std::min<uint64_t>(zeros_left, zero_block.size())));
      zeros_left -= piece.size();
    } else {
      piece = data;
      data = {};
    }
    const bool last = e.zeros > 0 ? zeros_left == 0 : true;
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
    size += piece.size();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs.avail_in = static_cast<uInt>(piece.size());
    int flush = last ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
      zs.avail_out = static_cast<uInt>(chunk.size());
      rc = deflate(&zs, flush);
      out.append(chunk.data(), chunk.size() - zs.avail_out);
    } while (zs.avail_out == 0 || (last && rc != Z_STREAM_END));
    done = last;
  }
  deflateEnd(&zs);
  return out;
}

// The archive of the entries, in their order.
inline std::string WriteZip(const std::vector<Entry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    uint32_t crc = 0;
    uint64_t size = 0;
    std::string body;
    if (e.deflate) {
      body = compress(e, crc, size);
    } else {
      body = e.zeros > 0 ? std::string(static_cast<size_t>(e.zeros), '\0') : e.data;
      crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
      size = body.size();
    }
    const uint32_t method = e.deflate ? 8 : 0;
    const uint32_t declared = e.declared_size.value_or(static_cast<uint32_t>(size));
    const uint32_t declared_crc = e.declared_crc.value_or(crc);
    const uint32_t offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, e.utf8_name ? 0x0800 : 0);  // names in UTF-8
    put16(out, method);
    put16(out, 0);
    put16(out, 0x21);  // 1980-01-01
    put32(out, declared_crc);
    put32(out, static_cast<uint32_t>(body.size()));
    put32(out, declared);
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += body;

    put32(central, 0x02014b50);
    put16(central, e.unix_mode ? (3u << 8) | 20 : 20);  // made by: Unix, or MS-DOS
    put16(central, 20);
    put16(central, e.utf8_name ? 0x0800 : 0);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, declared_crc);
    put32(central, static_cast<uint32_t>(body.size()));
    put32(central, declared);
    put16(central, static_cast<uint32_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, e.unix_mode.value_or(0) << 16);
    put32(central, offset);
    central += e.name;
  }
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

}  // namespace cv::ziptest
