"""Benchmark harness: our engine against stock BitTorrent clients and a plain TCP copy."""
