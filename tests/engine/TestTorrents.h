// Small torrents and data for the engine's tests, made in a temporary folder.
#ifndef KNBT_TESTS_ENGINE_TESTTORRENTS_H
#define KNBT_TESTS_ENGINE_TESTTORRENTS_H

#include <string>
#include <vector>

namespace knbt_test {

struct TestFile {
    std::string path;    // relative to the torrent's folder (several files) or the file's name
    std::string content;
};

struct MadeTorrent {
    std::string torrentPath;
    std::string infoHashHex; // 40 lowercase hex digits
};

// Bencodes a torrent of `files` (one file: a single-file torrent named `name`; several: a
// folder `name`) with the given piece length and trackers, writes it to `torrentPath`, and,
// when `dataDir` is not empty, writes the files' data below it as the torrent lays them out.
MadeTorrent MakeTorrent(const std::string& torrentPath, const std::string& name, const std::vector<TestFile>& files,
                        int pieceLength, const std::vector<std::string>& trackers, const std::string& dataDir);

// A fresh temporary folder, removed with its content at process end.
std::string TempDir();

// Deterministic pseudo-random bytes.
std::string Bytes(std::size_t size, unsigned seed);

// UTF-16 of plain text.
std::u16string W(const std::string& text);

bool FileExists(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Polls `condition` every 50 ms for at most `seconds`.
template <typename F>
bool WaitFor(F condition, double seconds);

} // namespace knbt_test

#include <chrono>
#include <thread>

template <typename F>
bool knbt_test::WaitFor(F condition, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

#endif
