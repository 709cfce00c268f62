/*
 * Builds v1 torrents without libtorrent. Small helpers bencode strings, integers and path lists,
 * and OpenSSL supplies SHA-1. MakeTorrent assembles the info dictionary, writes the torrent and
 * optionally the payload, and returns the hex SHA-1 of the info bytes.
 */
#include "support/TestTorrents.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <openssl/sha.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace knbt::test {

namespace {

std::string Str(const std::string& s)
{
    // Bencoded string with a byte-count prefix: "abc" gives "3:abc".
    return std::to_string(s.size()) + ":" + s;
}

std::string Int(long long v)
{
    return "i" + std::to_string(v) + "e";
}

std::string Sha1(const std::string& data)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH);
}

std::string Split(const std::string& path)
{
    // Bencoded path list of a relative path.
    std::string list = "l";
    std::size_t start = 0;
    while (true) {
        const std::size_t sep = path.find('/', start);
        // Each '/'-separated part becomes one string: "a/b.txt" gives "l1:a5:b.txte", and a
        // trailing slash adds an empty part.
        list += Str(path.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
        if (sep == std::string::npos) break;
        start = sep + 1;
    }
    return list + "e";
}

} // anonymous namespace

std::string Bytes(std::size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

std::u16string W(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

MadeTorrent MakeTorrent(const std::string& torrentPath, const std::string& name, const std::vector<TestFile>& files,
                        int pieceLength, const std::vector<std::string>& trackers, const std::string& dataDir)
{
    // Pieces span file boundaries because the hashes cover all contents joined together. With
    // 40000 bytes and a piece length of 16384, pieces start at 0, 16384 and 32768, the last one
    // 7232 bytes long, which gives 60 bytes of hashes. pieceLength must be positive.
    std::string all;
    for (const TestFile& f : files) all += f.content;
    std::string pieces;
    for (std::size_t at = 0; at < all.size(); at += static_cast<std::size_t>(pieceLength))
        pieces += Sha1(all.substr(at, static_cast<std::size_t>(pieceLength)));

    // Keys in byte order, as bencoding requires.
    std::string info = "d";
    // A single file uses the single-file form and its path is ignored; zero files take the list
    // form with an empty list.
    if (files.size() == 1) {
        info += Str("length") + Int(static_cast<long long>(files[0].content.size()));
    } else {
        info += Str("files") + "l";
        for (const TestFile& f : files)
            info +=
                "d" + Str("length") + Int(static_cast<long long>(f.content.size())) + Str("path") + Split(f.path) + "e";
        info += "e";
    }
    info += Str("name") + Str(name) + Str("piece length") + Int(pieceLength) + Str("pieces") + Str(pieces) + "e";

    std::string torrent = "d";
    if (!trackers.empty()) {
        // The first tracker also fills announce; each tracker gets its own tier in announce-list.
        torrent += Str("announce") + Str(trackers[0]);
        torrent += Str("announce-list") + "l";
        for (const std::string& t : trackers) torrent += "l" + Str(t) + "e";
        torrent += "e";
    }
    torrent += Str("info") + info + "e";
    WriteFile(torrentPath, torrent);

    if (!dataDir.empty()) {
        if (files.size() == 1)
            WriteFile(dataDir + "/" + name, files[0].content);
        else
            for (const TestFile& f : files) WriteFile(dataDir + "/" + name + "/" + f.path, f.content);
    }

    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The info hash is the SHA-1 of exactly the bytes written under info, hex-encoded high nibble
    // first.
    for (unsigned char c : Sha1(info)) {
        hex += digits[c >> 4];
        hex += digits[c & 0xF];
    }
    return {torrentPath, hex};
}

} // namespace knbt::test
