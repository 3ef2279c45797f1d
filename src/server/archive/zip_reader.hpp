// libzip as the archive's independent reader, for the sources of this folder only.
#pragma once

#include <zip.h>

#include <memory>

#include "server/unique_fd.hpp"

namespace holvane_server::archive {

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipReader = std::unique_ptr<zip_t, ZipCloser>;

// Opens the archive on `fd` with libzip's `flags` (ZIP_RDONLY, ZIP_CHECKCONS); null when it cannot
// be read as one. The descriptor is closed in every case.
ZipReader open_zip_reader(UniqueFd fd, int flags);

}  // namespace holvane_server::archive
