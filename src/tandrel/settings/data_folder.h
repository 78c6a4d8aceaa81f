// Deleting the data folder when the program is removed. The folder's path comes
// from a configuration file that anybody with rights can edit, so whatever it
// names is checked before it goes: the desktop uninstall and the headless
// package removal both delete through here.
#pragma once

#include <filesystem>
#include <string>

namespace ovrin::tandrel {

// True when the folder may be deleted whole: it is named ovrin (any case), so is
// the folder its links lead to, and that one lies more than one level below the
// root (/etc/ovrin and C:\ProgramData\Ovrin yes; /ovrin, /etc and / no).
bool carpeta_segura(const std::filesystem::path& dir);

// Deletes a folder that passes carpeta_segura, with everything in it, where its
// links lead (and the link itself). Errors are ignored. False when refused.
bool delete_data_folder(const std::filesystem::path& dir);

// The test on a resolved path's text, with the running platform's rules
// (drive letters and both separators on Windows).
bool path_is_safe_to_delete(const std::string& resolved);

}  // namespace ovrin::tandrel
