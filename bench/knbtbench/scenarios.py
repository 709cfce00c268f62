"""Who plays against whom: the contenders of each benchmark."""

from .clients.aria2 import Aria2
from .clients.engine import Engine
from .clients.qbittorrent import QBittorrent
from .clients.stock_libtorrent import StockLibtorrent
from .clients.transmission import Transmission

STOCK = {c.name: c for c in (Aria2, Transmission, QBittorrent, StockLibtorrent)}


class Pair:
    """A labelled seed/downloader pairing; stock says whether it counts as a stock contender."""

    def __init__(self, label, seed, download, stock=False):
        self.label = label
        self.seed = seed
        self.download = download
        self.stock = stock


def stock_clients(names):
    clients = []
    for name in names:
        if name not in STOCK:
            raise SystemExit("unknown client %s (known: %s)" % (name, ", ".join(STOCK)))
        clients.append(STOCK[name]())
    return clients


def usable(clients, say):
    """Keeps the clients that can run; says why the others cannot."""
    kept = []
    for client in clients:
        ok, why = client.available()
        if ok:
            kept.append(client)
        else:
            say("skipping %s: %s" % (client.name, why))
    return kept


def engine_modes(tool, timeout, tag=None):
    """Custom mode with compression, and standard mode; timeout is the tool's own deadline; tag
    marks another build's rows."""
    return (Engine(tool, custom=True, timeout=timeout, tag=tag),
            Engine(tool, custom=False, timeout=timeout, tag=tag))
