#include "btcore/root_folder.hpp"

#include "libtorrent/file_storage.hpp"
#include "libtorrent/torrent_info.hpp"

namespace libtorrent {
namespace aux {

bool rename_root_folder(torrent_info& ti, std::string const& name)
{
	if (name.empty()) return false;
	file_storage const& files = ti.files();
	int const count = files.num_files();
	for (int i = 0; i < count; ++i)
	{
		file_index_t const index{i};
		std::string const path = files.file_path(index);
		// The first element ends at the first '/' that is not the path's first character, else
		// at such a '\'.
		std::size_t sep = path.find('/');
		if (sep == 0 || sep == std::string::npos)
		{
			sep = path.find('\\');
			if (sep == 0) sep = std::string::npos;
		}
		if (i == 0 && path.substr(0, sep) == name) return true;
		ti.rename_file(index, sep == std::string::npos ? name : name + path.substr(sep));
	}
	return true;
}

} // namespace aux
} // namespace libtorrent
