"""One adapter per contender: start a seed, start a downloader, tell completion, give pids."""
