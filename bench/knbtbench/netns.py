"""Hosts for the swarm: named network namespaces joined to one bridge by veth pairs.

The bridge lives in the harness's own private namespace and carries 198.19.0.1, where the
tracker listens; host i gets 198.19.0.(10 + i). Names carry the harness's pid, because
/run/netns is shared with every other user of the machine; close() removes them all.
"""

import os
import subprocess

SUBNET = "198.19.0"  # benchmarking range, not a local network to the clients


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, stdout=subprocess.DEVNULL)


class Swarm:
    def __init__(self, hosts):
        tag = os.getpid()
        self.bridge = "kbr%d" % tag
        self.gateway = SUBNET + ".1"
        self.names = []
        self.addresses = []
        self._links = []
        try:
            ip("link", "add", self.bridge, "type", "bridge")
            ip("addr", "add", self.gateway + "/24", "dev", self.bridge)
            ip("link", "set", self.bridge, "up")
            for i in range(hosts):
                self._add_host(tag, i)
        except Exception:
            self.close()
            raise

    def _add_host(self, tag, i):
        name = "knbt-bench-%d-%d" % (tag, i)
        outer, inner = "kv%d-%d" % (tag, i), "kp%d-%d" % (tag, i)
        address = "%s.%d" % (SUBNET, 10 + i)
        ip("netns", "add", name)
        self.names.append(name)
        ip("link", "add", outer, "type", "veth", "peer", "name", inner)
        self._links.append(outer)
        ip("link", "set", inner, "netns", name)
        ip("link", "set", outer, "master", self.bridge)
        ip("link", "set", outer, "up")
        ip("-n", name, "addr", "add", address + "/24", "dev", inner)
        ip("-n", name, "link", "set", inner, "up")
        ip("-n", name, "link", "set", "lo", "up")
        self.addresses.append(address)

    def close(self):
        for name in self.names:
            subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)
        for link in self._links:  # gone with their namespace's end; this is for half-made ones
            subprocess.run(["ip", "link", "del", link], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "link", "del", self.bridge], stderr=subprocess.DEVNULL)
        self.names, self._links = [], []
