// Every socket the library opens or accepts is closed on exec: a program that the host process
// starts (an installer, a browser, the program itself after an update) must not hold the
// session's listen, peer, discovery and port-mapping sockets, or a port stays taken by a
// process that never serves it. Boost.Asio opens and accepts without SOCK_CLOEXEC, and some of
// its opens are implicit (a connect on a closed socket), so no hook at the library's call sites
// catches them all. Instead, whatever links the library is linked with --wrap=socket and
// --wrap=accept (btcore/CMakeLists.txt): those calls land here and get the flag atomically, with
// no moment in which another thread's fork could take the descriptor along.

#include <sys/socket.h>

extern "C" {

int __real_socket(int domain, int type, int protocol);

int __wrap_socket(int domain, int type, int protocol)
{
	return __real_socket(domain, type | SOCK_CLOEXEC, protocol);
}

int __wrap_accept(int fd, sockaddr* address, socklen_t* length)
{
	return ::accept4(fd, address, length, SOCK_CLOEXEC);
}
}
