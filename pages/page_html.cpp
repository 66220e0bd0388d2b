// The HTML of an index page. The page of a directory D below TARGET:
//
//   kIndexPageMarker        doctype, <html>, <head>, charset, generator
//   <title>, <style>        the directory's name; the only style sheet
//   <nav class="path">      TITLE / a / b / D, TITLE and b (the parent) links up
//   <h1>                    D (TITLE on TARGET's own page)
//   <p class="counts">      what the page lists, counted: "48 pictures", "9 failed"
//   Folders                 each subdirectory with something to list: a link
//                           to its page, and what it and those below it hold
//   Pictures                per picture a <figure>: the PNG at 320 x 224,
//                           lazily loaded; its name; links to the PNG, the ILBM
//                           and the block list; its blocks' labels
//   Salvaged                the same, marked, with the picture's Warning line
//   Failed, Not converted,  per file of the folder in SOURCE its name and,
//   Clashing                but for one not converted, its reason
//   Other files             per file its name, and a short text as it reads
//
// Names and labels are bytes. A printable UTF-8 character is shown as it
// stands; any other byte (a control byte, a byte that is no part of UTF-8, a
// character a page may not hold) as its two hexadecimal digits in a box, which
// needs no font of symbols, or as U+FFFD in attributes and the title. Links
// percent-encode every byte but A-Z a-z 0-9 and "-._~", so they reach any name.
// A text keeps its line ends and TABs; it reads as UTF-8 where the whole file
// is UTF-8, else as DOS code page 437, and each character is shown as a
// label's is.
#include "page_html.h"

#include <cstdint>
#include <cstdio>

#include "file_steps.h"
#include "index_pages.h"
#include "output_kinds.h"
#include "picture.h"
#include "utf8.h"

const char kIndexPageMarker[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"generator\" content=\"quorbex-batch index page\">\n";

bool isIndexPage(int file) {
    const std::size_t markerBytes = sizeof kIndexPageMarker - 1;
    return readStart(file, markerBytes) == std::string(kIndexPageMarker, markerBytes);
}

namespace {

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
    ".mark{font-size:.8em;font-weight:bold;border:1px solid;border-radius:3px;padding:0 .3em;margin-left:.4em}\n"
    "li.salvaged img{outline:3px dashed;outline-offset:-3px}\n"
    "li.salvaged .name{display:inline}\n"
    ".warning{margin:.25rem 0;font-style:italic}\n"
    "ul.entries .name{display:inline;font-weight:bold}\n"
    "pre.text{overflow:auto;tab-size:8;line-height:normal;padding:.5rem;border:1px solid #8888;margin:.25rem 0 1rem}\n"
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
// that a page may show (surrogates, C1 controls and noncharacters are errors in HTML).
std::size_t characterLength(const std::string& bytes, std::size_t at) {
    Utf8Character character = decodeUtf8(bytes, at);
    char32_t codePoint = character.codePoint;
    if (character.length < 2 || isSurrogate(codePoint) || codePoint <= 0x9F) return 0;
    if ((codePoint >= 0xFDD0 && codePoint <= 0xFDEF) || (codePoint & 0xFFFE) == 0xFFFE) return 0;
    return character.length;
}

// The character at bytes[at] as the page shows it; returns where the next begins.
std::size_t appendShownCharacter(std::string& html, const std::string& bytes, std::size_t at, TextUse use) {
    unsigned char byte = static_cast<unsigned char>(bytes[at]);
    if (byte >= 0x20 && byte < 0x7F) {
        appendEscapedAscii(html, bytes[at]);
        return at + 1;
    }
    if (std::size_t length = characterLength(bytes, at)) {
        html.append(bytes, at, length);
        return at + length;
    }
    if (use == TextUse::content) {
        char hex[40];
        std::snprintf(hex, sizeof hex, "<span class=\"byte\">%02X</span>", byte);
        html += hex;
    } else {
        html += "\xEF\xBF\xBD";  // U+FFFD
    }
    return at + 1;
}

void appendShownText(std::string& html, const std::string& bytes, TextUse use) {
    for (std::size_t at = 0; at < bytes.size();) at = appendShownCharacter(html, bytes, at, use);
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

// "1 picture", "1,234 pictures".
std::string counted(std::size_t number, const char* one, const char* many) {
    return grouped(number) + " " + (number == 1 ? one : many);
}

// ---- Texts ----

// Bytes 0x80 to 0xFF of DOS code page 437; below them it is ASCII.
const char16_t kCodePage437[] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
    0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310,
    0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF,
    0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
    0x25A0, 0x00A0,
};
static_assert(sizeof kCodePage437 / sizeof kCodePage437[0] == 128, "one character for each byte from 0x80");

bool isUtf8(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        Utf8Character character = decodeUtf8(bytes, at);
        if (character.length == 0 || isSurrogate(character.codePoint)) return false;
        at += character.length;
    }
    return true;
}

// A text's bytes as UTF-8: as they are where they are UTF-8 throughout, else read as code page 437.
std::string textAsUtf8(const std::string& bytes) {
    if (isUtf8(bytes)) return bytes;
    std::string text;
    for (char c : bytes) {
        unsigned char byte = static_cast<unsigned char>(c);
        appendUtf8(text, byte < 0x80 ? byte : kCodePage437[byte - 0x80]);
    }
    return text;
}

// The DOS end-of-file mark ends many a text; it is no character of it.
constexpr char kEndOfFile = 0x1A;

void appendText(std::string& page, const std::string& bytes) {
    std::string text = textAsUtf8(bytes);
    if (!text.empty() && text.back() == kEndOfFile) text.pop_back();
    // A line feed right behind <pre> is dropped by the parser: this one, not the text's.
    page += "<pre class=\"text\">\n";
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '\r' || text[at] == '\n') {
            page += '\n';
            at += text.compare(at, 2, "\r\n") == 0 ? 2 : 1;
        } else if (text[at] == '\t') {
            page += '\t';
            ++at;
        } else {
            at = appendShownCharacter(page, text, at, TextUse::content);
        }
    }
    page += "</pre>\n";
}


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

void appendFolders(std::string& page, const std::vector<ShownFolder>& folders) {
    if (folders.empty()) return;
    page += "<section aria-labelledby=\"folders\">\n<h2 id=\"folders\">Folders</h2>\n<ul class=\"folders\">\n";
    for (const ShownFolder& folder : folders) {
        const std::string below = folder.readWhole ? countsText(folder.below) : "could not be read";
        page += "<li><a href=\"" + linkTo(folder.name) + "/" + kIndexPageName + "\"><bdi>" +
                shownText(folder.name, TextUse::content) + "</bdi></a>" + (below.empty() ? "" : " (" + below + ")") +
                "</li>\n";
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
void appendPicture(std::string& page, const Picture& picture, bool salvaged) {
    const OutputKind& pngKind = salvaged ? kSalvagedPngKind : kPngKind;
    const OutputKind& blockListKind = salvaged ? kSalvagedBlockListKind : kBlockListKind;
    const std::string png = linkTo(picture.stem + pngKind.suffix);
    page += salvaged ? "<li class=\"salvaged\">\n<figure>\n" : "<li>\n<figure>\n";
    if (picture.png) {
        page += "<img src=\"" + png + "\" width=\"" + std::to_string(kCanvasWidth) + "\" height=\"" +
                std::to_string(kCanvasHeight) + "\" alt=\"" + shownText(picture.stem, TextUse::attribute) +
                (salvaged ? " (salvaged)" : "") + "\" loading=\"lazy\">\n";
    } else {
        page += "<p class=\"no-png\">No PNG of this picture</p>\n";
    }
    page += "<figcaption>\n<bdi class=\"name\">" + shownText(picture.stem, TextUse::content) + "</bdi>\n";
    if (salvaged) {
        page += "<strong class=\"mark\">Salvaged</strong>\n";
        if (!picture.warning.empty()) page += "<p class=\"warning\">" + shownText(picture.warning, TextUse::content) + "</p>\n";
    }
    std::string links;
    const auto addLink = [&](const std::string& link, const char* text) {
        links += (links.empty() ? "<a href=\"" : " <a href=\"") + link + "\">" + text + "</a>";
    };
    if (picture.png) addLink(png, "PNG");
    if (picture.lbm) addLink(linkTo(picture.stem + kIlbmKind.suffix), "ILBM");
    if (picture.blockList) addLink(linkTo(picture.stem + blockListKind.suffix), "block list");
    if (picture.blocks.counted) links += " (" + counted(picture.blocks.blockCount, "block", "blocks") + ")";
    page += links + "\n";
    appendLabels(page, picture.blocks);
    page += "</figcaption>\n</figure>\n</li>\n";
}

void appendPictures(std::string& page, const std::vector<Picture>& pictures, bool salvaged) {
    if (pictures.empty()) return;
    const char* id = salvaged ? "salvaged" : "pictures";
    const std::string title = salvaged ? grouped(pictures.size()) + " salvaged"
                                       : counted(pictures.size(), "picture", "pictures");
    page += std::string("<section aria-labelledby=\"") + id + "\">\n<h2 id=\"" + id + "\">" + title +
            "</h2>\n<ul class=\"pictures\">\n";
    for (const Picture& picture : pictures) appendPicture(page, picture, salvaged);
    page += "</ul>\n</section>\n";
}

void appendEntries(std::string& page, const std::vector<ListedEntry>& entries, const char* id, const char* words) {
    if (entries.empty()) return;
    page += std::string("<section aria-labelledby=\"") + id + "\">\n<h2 id=\"" + id + "\">" + grouped(entries.size()) +
            " " + words + "</h2>\n<ul class=\"entries " + id + "\">\n";
    for (const ListedEntry& entry : entries) {
        page += "<li><bdi class=\"name\">" + shownText(entry.name, TextUse::content) + "</bdi>";
        if (!entry.detail.empty()) page += ": <span class=\"reason\">" + shownText(entry.detail, TextUse::content) + "</span>";
        page += "</li>\n";
    }
    page += "</ul>\n</section>\n";
}

void appendOtherFiles(std::string& page, const std::vector<OtherFile>& files) {
    if (files.empty()) return;
    page += "<section aria-labelledby=\"other-files\">\n<h2 id=\"other-files\">" +
            counted(files.size(), "other file", "other files") + "</h2>\n<ul class=\"entries other-files\">\n";
    for (const OtherFile& file : files) {
        page += "<li><bdi class=\"name\">" + shownText(file.name, TextUse::content) + "</bdi>";
        if (!file.what.empty()) page += " (" + file.what + ", skipped)";
        if (file.isText) {
            page += "\n";
            appendText(page, file.text);
        }
        page += "</li>\n";
    }
    page += "</ul>\n</section>\n";
}

}  // namespace

PageCounts countsOf(const PageModel& model) {
    return PageCounts{model.pictures.size(), model.salvaged.size(),   model.failed.size(),
                      model.notConverted.size(), model.clashing.size(), model.otherFiles.size()};
}

void addCounts(PageCounts& total, const PageCounts& more) {
    total.pictures += more.pictures;
    total.salvaged += more.salvaged;
    total.failed += more.failed;
    total.notConverted += more.notConverted;
    total.clashing += more.clashing;
    total.otherFiles += more.otherFiles;
}

std::string countsText(const PageCounts& counts) {
    std::string text;
    const auto add = [&](std::size_t number, const std::string& words) {
        if (number == 0) return;
        text += (text.empty() ? "" : " \xC2\xB7 ") + words;  // a middle dot between spaces
    };
    add(counts.pictures, counted(counts.pictures, "picture", "pictures"));
    add(counts.salvaged, grouped(counts.salvaged) + " salvaged");
    add(counts.failed, grouped(counts.failed) + " failed");
    add(counts.notConverted, grouped(counts.notConverted) + " not converted");
    add(counts.clashing, grouped(counts.clashing) + " clashing");
    add(counts.otherFiles, counted(counts.otherFiles, "other file", "other files"));
    return text;
}

std::string pageHtml(const PageModel& model) {
    const std::string& title = model.title;
    const std::vector<std::string>& path = model.path;
    std::string page = kIndexPageMarker;
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<title>" + shownText(pageTitle(title, path), TextUse::attribute) + "</title>\n";
    // No request for an icon: the page asks for nothing but its pictures.
    page += "<link rel=\"icon\" href=\"data:,\">\n";
    page += kStyle;
    page += "</head>\n<body>\n<header>\n";
    appendPathNavigation(page, title, path);
    page += "<h1><bdi>" + shownText(path.empty() ? title : path.back(), TextUse::content) + "</bdi></h1>\n";
    const std::string counts = countsText(countsOf(model));
    if (!counts.empty()) page += "<p class=\"counts\">" + counts + "</p>\n";
    page += "</header>\n<main>\n";
    appendFolders(page, model.folders);
    appendPictures(page, model.pictures, false);
    appendPictures(page, model.salvaged, true);
    appendEntries(page, model.failed, "failed", "failed");
    appendEntries(page, model.notConverted, "not-converted", "not converted");
    appendEntries(page, model.clashing, "clashing", "clashing");
    appendOtherFiles(page, model.otherFiles);
    page += "</main>\n</body>\n</html>\n";
    return page;
}
