/*
 * Compresses a whole buffer with a single deflate call, into an output sized beforehand by zlib's
 * upper bound and then cut to the bytes written.
 */
#include "web/gzip.h"

#include <stdexcept>

#include <zlib.h>

namespace moku::web {

std::string Gzip(std::string_view data) {
  z_stream stream{};
  // 15 window bits, plus 16: a gzip wrapper instead of zlib's.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  // Comes before the status check so that zlib's state is freed when the next line throws, and
  // after the last use of `total_out`.
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("gzip: deflate did not finish");
  return out;
}

}  // namespace moku::web
