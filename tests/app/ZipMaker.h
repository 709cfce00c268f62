// Writes zip archives for tests with minizip.
#ifndef KNBT_TESTS_APP_ZIPMAKER_H
#define KNBT_TESTS_APP_ZIPMAKER_H

#include <zip.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace knbt::test {

// One archive entry: its stored name, its uncompressed contents, and whether the name is marked as
// UTF-8.
struct ZipEntry {
    std::string name;
    std::string bytes;
    bool utf8Name = false; // general-purpose flag bit 11
};

// Creates the archive at path and adds the entries in order, deflated at best compression and each
// stamped 2024-05-17 12:00.
inline void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries)
{
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr) throw std::runtime_error("cannot create " + path);
    for (const ZipEntry& e : entries) {
        zip_fileinfo info{};
        info.tmz_date.tm_year = 2024;
        info.tmz_date.tm_mon = 4; // May
        info.tmz_date.tm_mday = 17;
        info.tmz_date.tm_hour = 12;
        // -MAX_WBITS selects raw deflate as zip requires, the flag base carries bit 11 for UTF-8
        // names, and the final 1 enables zip64 fields.
        if (zipOpenNewFileInZip4_64(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    Z_BEST_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0,
                                    e.utf8Name ? 0x800 : 0, 1) != ZIP_OK ||
            zipWriteInFileInZip(zip, e.bytes.data(), static_cast<unsigned>(e.bytes.size())) != ZIP_OK ||
            zipCloseFileInZip(zip) != ZIP_OK) {
            // The handle is closed before throwing; the partly written archive stays at path.
            zipClose(zip, nullptr);
            throw std::runtime_error("cannot write " + path);
        }
    }
    zipClose(zip, nullptr);
}

} // namespace knbt::test

#endif
