// Index pages of TARGET, rewritten from what TARGET holds.
//
// A picture is a name X with X.png (a whole PNG of 320 x 224) or X.lbm (a
// whole ILBM picture) beside it, each whole as the batch's up-to-date rule
// checks it; X.dbl, its block list, gives the labels. The page of a
// directory D below TARGET:
//
//   kIndexPageMarker        doctype, <html>, <head>, charset, generator
//   <title>, <style>        the directory's name; the only style sheet
//   <nav class="path">      TITLE / a / b / D, TITLE and b (the parent) links up
//   <h1>                    D (TITLE on TARGET's own page)
//   Folders                 each subdirectory with pictures: a link to its page
//   Pictures                per picture a <figure>: the PNG at 320 x 224,
//                           lazily loaded; its name; links to the PNG, the ILBM
//                           and the block list; its blocks' labels
//
// Names and labels are bytes. A printable UTF-8 character is shown as it
// stands; any other byte (a control byte, a byte that is no part of UTF-8, a
// character a page may not hold) as its two hexadecimal digits in a box, which
// needs no font of symbols, or as U+FFFD in attributes and the title. Links
// percent-encode every byte but A-Z a-z 0-9 and "-._~", so they reach any name.
//
// The walk goes from descriptor to descriptor, never following a link; a
// directory is entered only when it is the one that was listed. The levels
// nearest TARGET keep their descriptors, deeper ones are opened again from
// the deepest kept one when they are needed, so any depth takes a bounded
// number of descriptors.
#include "index_pages.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "digitizer.h"
#include "file_steps.h"
#include "png_file.h"
#include "run_state.h"
#include "temporary_file.h"
#include "whole_outputs.h"

const char kIndexPageMarker[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"generator\" content=\"quorbex-batch index page\">\n";
const char kIndexPageName[] = "index.html";
const char kIndexPageTemporaryPrefix[] = ".quorbex-index-page.";

namespace {

const char kDefaultTitle[] = "Pictures";
// Every batch's working directory starts so; it is never shown or entered.
const char kWorkPrefix[] = ".quorbex-batch-work.";

constexpr std::size_t kKeptLevels = 16;
// More labels than this make a page long without telling more; the block list has them all.
constexpr std::size_t kShownLabels = 64;
// "@65535:65535(65535:65535)65535:65535" and its CR LF.
constexpr std::size_t kLongestEntryLine = 38;
constexpr std::size_t kBlockListPrefix = 16 + kShownLabels * (kLongestEntryLine + 2 * kLabelBytes + 2);


const char kStyle[] =
    "<style>\n"
    ":root{color-scheme:light dark}\n"
    "body{font-family:system-ui,sans-serif;margin:1rem 1.5rem;line-height:1.4}\n"
    "nav.path{margin-bottom:.5rem}\n"
    "h1{font-size:1.5rem;margin:.25rem 0 1rem}\n"
    "h2{font-size:1.15rem}\n"
    ".name{display:block;font-weight:bold;overflow-wrap:anywhere}\n"
    ".byte{font:.85em/1 monospace;border:1px solid;border-radius:3px;padding:0 2px;margin:0 1px}\n"
    "ul.pictures{list-style:none;padding:0;display:flex;flex-wrap:wrap;gap:1.5rem}\n"
    "ul.pictures>li{width:320px}\n"
    "figure{margin:0}\n"
    "img,.no-png{display:block;max-width:100%;height:auto;image-rendering:pixelated;background:#8884}\n"
    ".no-png{box-sizing:border-box;width:320px;aspect-ratio:320/224;margin:0;padding:1rem;border:1px dashed}\n"
    "figcaption a{margin-right:.5em}\n"
    "ol.labels{margin:.25rem 0;padding-left:2.5em;font-family:monospace}\n"
    "ol.labels li{white-space:pre}\n"
    "</style>\n";

// ---- Showing bytes ----

enum class TextUse { content, attribute };

void appendEscapedAscii(std::string& html, char c) {
    switch (c) {
        case '&': html += "&amp;"; break;
        case '<': html += "&lt;"; break;
        case '>': html += "&gt;"; break;
        case '"': html += "&quot;"; break;
        case '\'': html += "&#39;"; break;
        default: html += c;
    }
}

// The length of the UTF-8 character at bytes[at], or 0 when none starts there
// that a page may show (C1 controls and noncharacters are errors in HTML).
std::size_t characterLength(const std::string& bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(at);
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead < 0xC2 || lead > 0xF4 || at + length > bytes.size()) return 0;
    // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
    unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    std::uint32_t codePoint = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (i > 1 && (byte(at + i) & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
    }
    if (codePoint <= 0x9F) return 0;
    if ((codePoint >= 0xFDD0 && codePoint <= 0xFDEF) || (codePoint & 0xFFFE) == 0xFFFE) return 0;
    return length;
}

void appendShownText(std::string& html, const std::string& bytes, TextUse use) {
    for (std::size_t at = 0; at < bytes.size();) {
        unsigned char byte = static_cast<unsigned char>(bytes[at]);
        if (byte >= 0x20 && byte < 0x7F) {
            appendEscapedAscii(html, bytes[at]);
            ++at;
        } else if (std::size_t length = characterLength(bytes, at)) {
            html.append(bytes, at, length);
            at += length;
        } else {
            if (use == TextUse::content) {
                char hex[40];
                std::snprintf(hex, sizeof hex, "<span class=\"byte\">%02X</span>", byte);
                html += hex;
            } else {
                html += "\xEF\xBF\xBD";  // U+FFFD
            }
            ++at;
        }
    }
}

std::string shownText(const std::string& bytes, TextUse use) {
    std::string html;
    appendShownText(html, bytes, use);
    return html;
}

// A relative link to a name in the page's directory, for any bytes.
std::string linkTo(const std::string& name) {
    std::string link;
    for (char c : name) {
        unsigned char byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '.' || byte == '_' || byte == '~') {
            link += c;
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", byte);
            link += escape;
        }
    }
    return link;
}

// 1234567 as "1,234,567".
std::string grouped(std::size_t number) {
    std::string digits = std::to_string(number);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

std::string counted(std::size_t number, const char* one, const char* many) {
    return grouped(number) + " " + (number == 1 ? one : many);
}

// ---- Reading what a directory holds ----

struct PictureFiles {
    bool png = false;  // a regular file; its header is looked at when the page is made
    bool lbm = false;
    bool blockList = false;
};

struct Subdirectory {
    std::string name;
    dev_t device;
    ino_t inode;
};

struct Listing {
    std::map<std::string, PictureFiles> byStem;  // sorted by bytes
    std::vector<Subdirectory> subdirectories;
};

struct BlockLabels {
    bool counted = false;  // the count line was read
    std::size_t blockCount = 0;
    std::vector<std::string> labels;  // the first kShownLabels, as raw bytes
};

struct Picture {
    std::string stem;
    bool png = false;
    bool lbm = false;
    bool blockList = false;
    BlockLabels blocks;
};

bool endsWith(const std::string& name, const char* ending) {
    std::size_t length = std::strlen(ending);
    return name.size() > length && name.compare(name.size() - length, length, ending) == 0;
}

// Only a whole output is a picture, by the batch's own check, never a name
// alone; and only a PNG of the picture's size, which the page claims.
bool isWholeOutput(int directory, const std::string& name, bool (*isWhole)(int, const struct stat&)) {
    int file = openRegularFile(directory, name.c_str());
    struct stat status;
    bool whole = file >= 0 && fstat(file, &status) == 0 && isWhole(file, status);
    if (whole && isWhole == pngIsWhole) {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        whole = readPngSize(readStart(file, kPngSizeBytes), width, height) && width == kCanvasWidth &&
                height == kCanvasHeight;
    }
    if (file >= 0) close(file);
    return whole;
}

BlockLabels readBlockLabels(int directory, const std::string& name) {
    int file = openRegularFile(directory, name.c_str());
    if (file < 0) return BlockLabels{};
    std::string bytes = readStart(file, kBlockListPrefix);
    close(file);
    // A list cut by the prefix still gives the labels ahead of the cut.
    BlockListText list = readBlockListText(bytes, kShownLabels);
    return BlockLabels{list.counted, list.blockCount, list.labels};
}

// Names beginning so are the batches' own working places and pages being written.
bool isBatchWorkName(const std::string& name) {
    return name.rfind(kWorkPrefix, 0) == 0 || name.rfind(kIndexPageTemporaryPrefix, 0) == 0;
}

// Lists the directory: its subdirectories and the files that make pictures.
// A page left behind half-written by a batch that died is removed: only a
// batch writes such names, and it does so under the lock this one holds.
bool listDirectory(int directory, Listing& listing, std::string& error) {
    std::vector<std::string> names;
    bool whole = ::listDirectory(directory, names);
    if (!whole) error = std::strerror(errno);
    for (const std::string& name : names) {
        struct stat status;
        if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // One that went away since the listing is no loss.
            if (errno == ENOENT) continue;
            error = name + ": " + std::strerror(errno);
            whole = false;
            continue;
        }
        if (isBatchWorkName(name)) {
            if (name.rfind(kIndexPageTemporaryPrefix, 0) == 0 && S_ISREG(status.st_mode)) {
                unlinkat(directory, name.c_str(), 0);
            }
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            listing.subdirectories.push_back({name, status.st_dev, status.st_ino});
        } else if (S_ISREG(status.st_mode)) {
            if (endsWith(name, ".png")) listing.byStem[name.substr(0, name.size() - 4)].png = true;
            if (endsWith(name, ".lbm")) listing.byStem[name.substr(0, name.size() - 4)].lbm = true;
            if (endsWith(name, ".dbl")) listing.byStem[name.substr(0, name.size() - 4)].blockList = true;
        }
    }
    return whole;
}

std::vector<Picture> readPictures(int directory, const Listing& listing) {
    std::vector<Picture> pictures;
    for (const auto& [stem, files] : listing.byStem) {
        Picture picture;
        picture.stem = stem;
        picture.png = files.png && isWholeOutput(directory, stem + ".png", pngIsWhole);
        picture.lbm = files.lbm && isWholeOutput(directory, stem + ".lbm", pictureIsWhole);
        if (!picture.png && !picture.lbm) continue;
        picture.blockList = files.blockList;
        if (files.blockList) picture.blocks = readBlockLabels(directory, stem + ".dbl");
        pictures.push_back(picture);
    }
    return pictures;
}

// ---- The page ----

struct ShownSubdirectory {
    std::string name;
    std::size_t pictures;  // in it and below it
    bool readWhole;        // else it is linked all the same, as what it holds is not known
};

// path: the directory's names from TARGET down, empty for TARGET itself.
std::string pageTitle(const std::string& title, const std::vector<std::string>& path) {
    std::string text = title;
    for (const std::string& name : path) text += "/" + name;
    return text;
}

// TITLE / a / b / D: links only to the top and to the parent, the rest as
// text, so that a page grows with its depth no faster than its path does.
void appendPathNavigation(std::string& page, const std::string& title, const std::vector<std::string>& path) {
    if (path.empty()) return;
    const auto link = [&](const std::string& up, const std::string& name) {
        page += "<a href=\"" + up + kIndexPageName + "\"><bdi>" + shownText(name, TextUse::content) + "</bdi></a>";
    };
    page += "<nav class=\"path\" aria-label=\"Folders above\">";
    std::string top;
    for (std::size_t i = 0; i < path.size(); ++i) top += "../";
    link(top, title);
    // The folders between as one run of text: a few bytes a level.
    std::string between;
    for (std::size_t level = 1; level + 1 < path.size(); ++level) between += (level > 1 ? " / " : "") + path[level - 1];
    if (!between.empty()) page += " / <bdi>" + shownText(between, TextUse::content) + "</bdi>";
    if (path.size() >= 2) {
        page += " / ";
        link("../", path[path.size() - 2]);
    }
    page += " / <bdi>" + shownText(path.back(), TextUse::content) + "</bdi></nav>\n";
}

void appendFolders(std::string& page, const std::vector<ShownSubdirectory>& folders) {
    if (folders.empty()) return;
    page += "<section aria-labelledby=\"folders\">\n<h2 id=\"folders\">Folders</h2>\n<ul class=\"folders\">\n";
    for (const ShownSubdirectory& folder : folders) {
        page += "<li><a href=\"" + linkTo(folder.name) + "/" + kIndexPageName + "\"><bdi>" +
                shownText(folder.name, TextUse::content) + "</bdi></a> (" +
                (folder.readWhole ? counted(folder.pictures, "picture", "pictures") : "could not be read") + ")</li>\n";
    }
    page += "</ul>\n</section>\n";
}

void appendLabels(std::string& page, const BlockLabels& blocks) {
    if (blocks.labels.empty()) return;
    page += "<ol class=\"labels\" aria-label=\"Block labels\">\n";
    for (const std::string& label : blocks.labels) page += "<li>" + shownText(label, TextUse::content) + "</li>\n";
    page += "</ol>\n";
    if (blocks.blockCount > blocks.labels.size()) {
        page += "<p>and " + counted(blocks.blockCount - blocks.labels.size(), "more block", "more blocks") +
                " in the block list</p>\n";
    }
}

// Few elements a picture: a page of thousands is parsed and laid out at once.
void appendPicture(std::string& page, const Picture& picture) {
    const std::string png = linkTo(picture.stem + ".png");
    page += "<li>\n<figure>\n";
    if (picture.png) {
        page += "<img src=\"" + png + "\" width=\"" + std::to_string(kCanvasWidth) + "\" height=\"" +
                std::to_string(kCanvasHeight) + "\" alt=\"" + shownText(picture.stem, TextUse::attribute) +
                "\" loading=\"lazy\">\n";
    } else {
        page += "<p class=\"no-png\">No PNG of this picture</p>\n";
    }
    page += "<figcaption>\n<bdi class=\"name\">" + shownText(picture.stem, TextUse::content) + "</bdi>\n";
    std::string links;
    const auto addLink = [&](const std::string& link, const char* text) {
        links += (links.empty() ? "<a href=\"" : " <a href=\"") + link + "\">" + text + "</a>";
    };
    if (picture.png) addLink(png, "PNG");
    if (picture.lbm) addLink(linkTo(picture.stem + ".lbm"), "ILBM");
    if (picture.blockList) addLink(linkTo(picture.stem + ".dbl"), "block list");
    if (picture.blocks.counted) links += " (" + counted(picture.blocks.blockCount, "block", "blocks") + ")";
    page += links + "\n";
    appendLabels(page, picture.blocks);
    page += "</figcaption>\n</figure>\n</li>\n";
}

std::string buildPage(const std::string& title, const std::vector<std::string>& path,
                      const std::vector<ShownSubdirectory>& folders, const std::vector<Picture>& pictures) {
    std::string page = kIndexPageMarker;
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<title>" + shownText(pageTitle(title, path), TextUse::attribute) + "</title>\n";
    // No request for an icon: the page asks for nothing but its pictures.
    page += "<link rel=\"icon\" href=\"data:,\">\n";
    page += kStyle;
    page += "</head>\n<body>\n<header>\n";
    appendPathNavigation(page, title, path);
    page += "<h1><bdi>" + shownText(path.empty() ? title : path.back(), TextUse::content) + "</bdi></h1>\n";
    page += "</header>\n<main>\n";
    appendFolders(page, folders);
    page += "<section aria-labelledby=\"pictures\">\n<h2 id=\"pictures\">" +
            counted(pictures.size(), "picture", "pictures") + "</h2>\n";
    if (!pictures.empty()) {
        page += "<ul class=\"pictures\">\n";
        for (const Picture& picture : pictures) appendPicture(page, picture);
        page += "</ul>\n";
    }
    page += "</section>\n</main>\n</body>\n</html>\n";
    return page;
}

// ---- Writing and removing pages ----

enum class PageSpot { empty, batchPage, someoneElses, unreadable };

// What lies where the directory's page goes; why it is not the batch's in why.
PageSpot lookAtPageSpot(int directory, std::string& why) {
    struct stat status;
    if (fstatat(directory, kIndexPageName, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return PageSpot::empty;
        why = std::strerror(errno);
        return PageSpot::unreadable;
    }
    if (S_ISLNK(status.st_mode)) {
        why = "is a link";
        return PageSpot::someoneElses;
    }
    if (!S_ISREG(status.st_mode)) {
        why = S_ISDIR(status.st_mode) ? "is a directory" : "is not a regular file";
        return PageSpot::someoneElses;
    }
    int file = openRegularFile(directory, kIndexPageName);
    if (file < 0) {
        why = std::strerror(errno);
        return PageSpot::unreadable;
    }
    bool batchPage = isIndexPage(file);
    close(file);
    why = "is not a page quorbex-batch made";
    return batchPage ? PageSpot::batchPage : PageSpot::someoneElses;
}

// Writes the page beside its place and renames it there, so that a reader
// finds the old page or the new one, whole. Where there was no page, none that
// appeared meanwhile is replaced. Fails with errno's text in error.
bool placePage(int directory, const std::string& page, bool replacing, std::string& error) {
    TemporaryFile file;
    if (!createTemporaryFile(directory, file, error, kIndexPageTemporaryPrefix, 0644)) return false;
    if (!writeFull(file.fd, page.data(), page.size())) {
        error = std::strerror(errno);
        discardTemporaryFile(file);
        return false;
    }
    return placeTemporaryFile(file, kIndexPageName, error, replacing ? Placing::Replace : Placing::KeepExisting);
}

// ---- The walk ----

struct Level {
    std::string name;  // in the level above; empty for TARGET
    dev_t device;
    ino_t inode;
    int descriptor = -1;  // -1 while closed
    Listing listing;
    bool listedWhole = true;  // else its page is left as it is
    std::size_t nextSubdirectory = 0;
    std::vector<ShownSubdirectory> folders;
    std::size_t picturesBelow = 0;
    bool unreadBelow = false;  // a directory in it or below it could not be read whole
};

std::vector<std::string> namesFromTarget(const std::vector<Level>& levels, std::size_t depth) {
    std::vector<std::string> path;
    for (std::size_t i = 1; i <= depth; ++i) path.push_back(levels[i].name);
    return path;
}

std::string relativeName(const std::vector<Level>& levels, std::size_t depth) {
    std::string name;
    for (std::size_t i = 1; i <= depth; ++i) name += levels[i].name + "/";
    return name;
}

// The descriptor of levels[depth], opened again from the deepest level that kept one.
int descriptorOf(std::vector<Level>& levels, std::size_t depth) {
    std::size_t kept = depth;
    while (levels[kept].descriptor < 0) --kept;
    for (std::size_t i = kept + 1; i <= depth; ++i) {
        int opened = openSeenDirectory(levels[i - 1].descriptor, levels[i].name.c_str(), levels[i].device, levels[i].inode);
        if (i - 1 > kept) {
            close(levels[i - 1].descriptor);
            levels[i - 1].descriptor = -1;
        }
        if (opened < 0) return -1;
        levels[i].descriptor = opened;
    }
    return levels[depth].descriptor;
}

struct Walk {
    const std::string& title;
    IndexPagesResult& result;
    std::vector<Level> levels;
};

void failed(Walk& walk, const std::string& path, const std::string& message) {
    walk.result.failures.push_back({path, message});
}

std::string whyNotOpened(int error) {
    return error == ESTALE ? "changed while the pages were made" : std::strerror(error);
}

void enterNextSubdirectory(Walk& walk) {
    std::size_t depth = walk.levels.size() - 1;
    Level& level = walk.levels[depth];
    const Subdirectory& sub = level.listing.subdirectories[level.nextSubdirectory++];
    const std::string path = relativeName(walk.levels, depth) + sub.name + "/";
    for (const Level& above : walk.levels) {
        if (above.device == sub.device && above.inode == sub.inode) {
            failed(walk, path, "leads back to a directory above it; not entered");
            return;
        }
    }
    int parent = descriptorOf(walk.levels, depth);
    int directory = parent < 0 ? -1 : openSeenDirectory(parent, sub.name.c_str(), sub.device, sub.inode);
    if (directory < 0) {
        int error = errno;
        failed(walk, path, whyNotOpened(error) + "; not entered");
        // One that is gone or another one now is no longer linked; one that can
        // not be read may still hold pictures and pages.
        if (error != ENOENT && error != ESTALE) {
            level.folders.push_back({sub.name, 0, false});
            level.unreadBelow = true;
        }
        return;
    }
    Level child;
    child.name = sub.name;
    child.device = sub.device;
    child.inode = sub.inode;
    child.descriptor = directory;
    std::string error;
    child.listedWhole = listDirectory(directory, child.listing, error);
    if (!child.listedWhole) failed(walk, path, "cannot be listed: " + error);
    if (depth >= kKeptLevels) {
        close(level.descriptor);
        level.descriptor = -1;
    }
    walk.levels.push_back(std::move(child));
}

// The page of the deepest level, once all below it is done: written when it
// or a directory below it holds pictures (TARGET always), else the batch's
// own page removed.
void finishDirectory(Walk& walk) {
    std::size_t depth = walk.levels.size() - 1;
    Level& level = walk.levels[depth];
    const std::string pagePath = relativeName(walk.levels, depth) + kIndexPageName;
    int directory = descriptorOf(walk.levels, depth);
    if (directory < 0) {
        failed(walk, relativeName(walk.levels, depth), whyNotOpened(errno));
        return;
    }
    std::vector<Picture> pictures = readPictures(directory, level.listing);
    level.picturesBelow += pictures.size();
    if (!level.listedWhole) return;
    bool wanted = depth == 0 || level.picturesBelow > 0 || level.unreadBelow;
    std::string why;
    PageSpot spot = lookAtPageSpot(directory, why);
    if (spot == PageSpot::unreadable) {
        failed(walk, pagePath, why);
    } else if (spot == PageSpot::someoneElses) {
        if (wanted) walk.result.leftAlone.push_back({pagePath, why + "; left alone"});
    } else if (wanted) {
        std::string page = buildPage(walk.title.empty() ? kDefaultTitle : walk.title,
                                     namesFromTarget(walk.levels, depth), level.folders, pictures);
        std::string error;
        if (placePage(directory, page, spot == PageSpot::batchPage, error)) {
            ++walk.result.pagesWritten;
            walk.result.pictures += pictures.size();
        } else {
            failed(walk, pagePath, "cannot be written: " + error);
        }
    } else if (spot == PageSpot::batchPage) {
        if (unlinkat(directory, kIndexPageName, 0) == 0) {
            ++walk.result.pagesRemoved;
        } else {
            failed(walk, pagePath, std::string("cannot be removed: ") + std::strerror(errno));
        }
    }
}

void leaveDirectory(Walk& walk) {
    Level& level = walk.levels.back();
    if (walk.levels.size() > 1) {
        Level& parent = walk.levels[walk.levels.size() - 2];
        if (level.picturesBelow > 0 || !level.listedWhole) {
            parent.folders.push_back({level.name, level.picturesBelow, level.listedWhole});
        }
        parent.picturesBelow += level.picturesBelow;
        parent.unreadBelow = parent.unreadBelow || level.unreadBelow || !level.listedWhole;
        if (level.descriptor >= 0) close(level.descriptor);
    }
    walk.levels.pop_back();
}

std::string pagesLockName() { return kWorkPrefix + std::string("index-lock.") + std::to_string(geteuid()); }

}  // namespace

PagesLock tryLockIndexPages(int target, int& lock, std::string& why) {
    const std::string name = pagesLockName();
    lock = -1;
    // Only one that keeps being swapped under its name changes each time.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (mkdirat(target, name.c_str(), 0700) != 0 && errno != EEXIST) {
            why = std::strerror(errno);
            return PagesLock::Failed;
        }
        // Read access is what flock needs, and only the owner has it.
        int held = openat(target, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (held < 0 && errno == ENOENT) continue;  // its holder has just removed it
        struct stat status;
        if (held < 0 || fstat(held, &status) != 0) {
            why = std::string(name) + ": " + std::strerror(errno);
            if (held >= 0) close(held);
            return PagesLock::Failed;
        }
        if (status.st_uid != geteuid()) {
            close(held);
            why = name + ": is another user's";
            return PagesLock::Failed;
        }
        // Made private by hand or by a file system that keeps no modes (FAT), where nothing is private.
        if ((status.st_mode & 077) != 0) fchmod(held, 0700);
        if (flock(held, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            close(held);
            if (error == EWOULDBLOCK || error == EINTR) return PagesLock::Busy;
            why = std::strerror(error);
            return PagesLock::Failed;
        }
        // Locked, but perhaps after its last holder removed it: then it locks nothing.
        struct stat named;
        if (fstatat(target, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == status.st_dev &&
            named.st_ino == status.st_ino) {
            lock = held;
            return PagesLock::Taken;
        }
        close(held);
    }
    why = name + ": changes all the time";
    return PagesLock::Failed;
}

// Removed while still held, so that a batch waiting on it finds it gone and makes a new one.
void unlockIndexPages(int target, int lock) {
    unlinkat(target, pagesLockName().c_str(), AT_REMOVEDIR);
    close(lock);
}

bool isIndexPage(int file) {
    const std::size_t markerBytes = sizeof kIndexPageMarker - 1;
    return readStart(file, markerBytes) == std::string(kIndexPageMarker, markerBytes);
}

IndexPagesResult writeIndexPages(int target, const std::string& title,
                                 const volatile std::sig_atomic_t* stopRequested) {
    IndexPagesResult result;
    const auto stopping = [&] { return stopRequested != nullptr && *stopRequested != 0; };
    // TARGET through a description of its own: its listing leaves the caller's descriptor as it was.
    int own = openat(target, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) {
        result.failures.push_back({"", std::strerror(errno)});
        return result;
    }
    Walk walk{title, result, {}};
    Level top;
    struct stat status;
    std::string error;
    if (fstat(own, &status) != 0) {
        result.failures.push_back({"", std::strerror(errno)});
        close(own);
        return result;
    }
    top.listedWhole = listDirectory(own, top.listing, error);
    if (!top.listedWhole) result.failures.push_back({"", "cannot be listed: " + error});
    top.device = status.st_dev;
    top.inode = status.st_ino;
    top.descriptor = own;
    walk.levels.push_back(std::move(top));
    while (!walk.levels.empty()) {
        if (stopping()) {
            result.stopped = true;
            break;
        }
        Level& level = walk.levels.back();
        if (level.nextSubdirectory < level.listing.subdirectories.size()) {
            enterNextSubdirectory(walk);
            continue;
        }
        finishDirectory(walk);
        leaveDirectory(walk);
    }
    for (std::size_t i = 1; i < walk.levels.size(); ++i) {
        if (walk.levels[i].descriptor >= 0) close(walk.levels[i].descriptor);
    }
    close(own);
    return result;
}
