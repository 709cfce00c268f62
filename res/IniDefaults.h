// The keys of the embedded INI (section "General"), with the size of the buffer each reader
// uses and the built-in default that stands in when the key is missing.
#ifndef KNBT_RES_INIDEFAULTS_H
#define KNBT_RES_INIDEFAULTS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace morv::downloader {

struct IniKey {
    const char* name;
    std::size_t bufferSize; // a value keeps at most bufferSize - 1 bytes
    const char* builtInDefault;
};

extern const char* const kIniSection; // "General"

extern const IniKey kIniProductName;
extern const IniKey kIniInstallPacketSize;
extern const IniKey kIniProductTitle;
extern const IniKey kIniConfigureFileDownloadUrl;
extern const IniKey kIniProductRegistryKey;
extern const IniKey kIniSingleApplicationMutex;
extern const IniKey kIniStatisticsUrl;
extern const IniKey kIniWebsiteUrl;

// Loads the embedded INI and reads one key of section "General" into a buffer of the key's
// size; a missing text or key gives the built-in default.
std::string ReadEmbeddedIniValue(const IniKey& key);

// A decimal number as the package size is read: leading white space, an optional sign, the
// digits up to the first other character; no digits give 0 and an overflow the largest value of
// that sign. The signed result is taken as unsigned.
std::uint64_t ParseInstallPacketSize(const std::string& text);

} // namespace morv::downloader

#endif
