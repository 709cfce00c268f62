#include "btcore/data_file_check.hpp"

#include "libtorrent/error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace libtorrent {
namespace aux {

namespace {

// Only what is compared: fstat and stat also ask for the modification times, and an NFS
// client writes the file's dirty pages back before it answers for those, which made every
// write of a download synchronous there.
constexpr unsigned compared_fields = STATX_INO | STATX_NLINK | STATX_SIZE;

std::uint64_t device(struct ::statx const& st)
{
	return (std::uint64_t(st.stx_dev_major) << 32) | st.stx_dev_minor;
}

bool same_open(written_file const& w, std::shared_ptr<void const> const& open)
{
	// the weak pointer keeps its control block, so a later handle never compares equal
	return !w.open.owner_before(open) && !open.owner_before(w.open);
}

bool compare(struct ::statx const& st, std::uint64_t const dev, std::uint64_t const ino,
             std::int64_t const min_size, error_code& ec)
{
	if (st.stx_nlink == 0)
		ec.assign(ENOENT, generic_category());
	else if (device(st) != dev || st.stx_ino != ino)
		ec.assign(ESTALE, generic_category());
	else if (std::int64_t(st.stx_size) < min_size)
		ec = errors::file_too_short;
	return !ec;
}

} // anonymous namespace

bool check_open_data_file(written_file& w, bool const first,
                          std::shared_ptr<void const> const& open, int const fd, error_code& ec)
{
	struct ::statx st
	{
	};
	if (::statx(fd, "", AT_EMPTY_PATH, compared_fields, &st) != 0)
	{
		ec.assign(errno, generic_category());
		return false;
	}
	if (first || !same_open(w, open))
	{
		w.dev = device(st);
		w.ino = st.stx_ino;
		w.open = open;
	}
	if (first) w.min_size = std::int64_t(st.stx_size);
	return compare(st, w.dev, w.ino, w.min_size, ec);
}

bool check_data_file_at(written_file const& w, std::string const& path, error_code& ec)
{
	struct ::statx st
	{
	};
	if (::statx(AT_FDCWD, path.c_str(), 0, compared_fields, &st) != 0)
	{
		ec.assign(errno, generic_category());
		return false;
	}
	// closed since it was looked at: taken as it is, only its size tells
	if (w.open.expired()) return compare(st, device(st), st.stx_ino, w.min_size, ec);
	return compare(st, w.dev, w.ino, w.min_size, ec);
}

} // namespace aux
} // namespace libtorrent
