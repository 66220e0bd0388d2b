// Prints what Windows itself reads of a program's resources: the version
// information the file's properties show, and the manifest the loader
// applies. Used by zip_test.sh under wine.
//   read_resources PROGRAM
// Each version field as NAME=VALUE on a line of its own, then the manifest's
// bytes behind a line "manifest:". Exit status 1 when either is missing.
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

// Converts in two passes: the first call, given no buffer, returns the bytes needed. The length -1
// makes it count the terminating NUL too, so "abc" gives 4 and the last resize cuts the string to
// 3. A failed conversion gives "".
std::string utf8Of(const wchar_t* text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return "";
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size) - 1);
    return out;
}

// Prints as it goes, so a false return may follow lines already written: the fixed fields come out
// before the translation table is looked up.
bool printVersion(const wchar_t* program) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(program, &ignored);
    if (size == 0) return false;
    std::vector<char> info(size);
    if (!GetFileVersionInfoW(program, 0, size, info.data())) return false;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The query sets fixed to point into info, so info must stay alive and unresized while the
    // pointers are used.
    if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || length < sizeof *fixed) {
        return false;
    }
    // Each 32-bit half packs two 16-bit numbers, the high word first: 0x00010002 in the MS half
    // prints as 1.2.
    std::printf("FixedFileVersion=%u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
    std::printf("FixedProductVersion=%u.%u.%u.%u\n", HIWORD(fixed->dwProductVersionMS),
                LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS),
                LOWORD(fixed->dwProductVersionLS));
    std::printf("FileType=%s\n", fixed->dwFileType == VFT_APP ? "application" : "other");
    struct Translation {
        WORD language;
        WORD codePage;
    }* translations = nullptr;
    // Only the first language and code page pair is used, even where the table lists more.
    if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                        &length) ||
        length < sizeof *translations) {
        return false;
    }
    const wchar_t* const kNames[] = {L"CompanyName",    L"FileDescription",  L"FileVersion", L"InternalName",
                                     L"LegalCopyright", L"OriginalFilename", L"ProductName", L"ProductVersion"};
    for (const wchar_t* name : kNames) {
        wchar_t path[128];
        // The strings' table is named by eight hex digits, hence the zero padding: language 0x0409
        // with code page 0x04b0 gives \StringFileInfo\040904b0\CompanyName.
        swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translations->language, translations->codePage, name);
        wchar_t* value = nullptr;
        // An absent string just gets no line; it does not make the result false.
        if (VerQueryValueW(info.data(), path, reinterpret_cast<void**>(&value), &length) && length > 0) {
            std::printf("%s=%s\n", utf8Of(name).c_str(), utf8Of(value).c_str());
        }
    }
    return true;
}

bool printManifest(const wchar_t* program) {
    // Mapped as data, so none of the program's code runs.
    HMODULE module = LoadLibraryExW(program, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) return false;
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    HGLOBAL loaded = found == nullptr ? nullptr : LoadResource(module, found);
    const void* bytes = loaded == nullptr ? nullptr : LockResource(loaded);
    if (bytes == nullptr) return false;
    std::printf("manifest:\n");
    // The resource's size sets the length, as its bytes need not end in a NUL.
    std::fwrite(bytes, 1, SizeofResource(module, found), stdout);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: read_resources PROGRAM\n");
        return 2;
    }
    // Text mode would turn each \n of the manifest into \r\n, so this must precede the first
    // output.
    _setmode(_fileno(stdout), _O_BINARY);
    bool version = printVersion(argv[1]);
    if (!version) std::fprintf(stderr, "read_resources: no version information\n");
    // Runs even after a failed version, so one run reports both losses.
    bool manifest = printManifest(argv[1]);
    if (!manifest) std::fprintf(stderr, "read_resources: no manifest\n");
    return version && manifest ? 0 : 1;
}
