// Paths a user names on the command line, opened step by step so that a
// symbolic link on the way is followed only where no other user could have
// put it: the link belongs to the user or to root, or the directory that
// holds it can be changed by its owner alone (no group or other write bit;
// ACLs are not looked at), and that owner is the user or root.
#pragma once

#include <string>

#include <sys/stat.h>
#include <sys/types.h>

// The rule itself, for the link's own status and that of the directory that holds it.
bool linkIsTrusted(const struct stat& link, const struct stat& directory, uid_t user);

// The directory at path, every step taken from the one before it, every link
// on the way (path's last part too) followed only when linkIsTrusted. With
// create, missing directories are made (mode 0777 less the umask), as
// mkdir -p does. flags are O_RDONLY to list it, or O_PATH to make and rename
// names in it. Returns the descriptor (close-on-exec), or -1 with errno; when
// a link was refused, errno is EPERM and refusedLink names it as the path
// spelled it ("share/pictures"), else refusedLink is left empty.
int openTrustedDirectory(const std::string& path, bool create, int flags, std::string& refusedLink);

// The directory that holds the file path names, opened as
// openTrustedDirectory does; name gets the file's own name in it. A path
// that ends in "/", ".", or ".." names no file: -1 with EISDIR.
int openTrustedParent(const std::string& path, int flags, std::string& name, std::string& refusedLink);
