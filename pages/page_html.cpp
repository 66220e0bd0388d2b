// The HTML of an index page. The page of a directory D below TARGET:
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
std::string counted(std::size_t number, const char* one, const char* many) {
    return grouped(number) + " " + (number == 1 ? one : many);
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
    const std::string png = linkTo(picture.stem + kPngKind.suffix);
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
    if (picture.lbm) addLink(linkTo(picture.stem + kIlbmKind.suffix), "ILBM");
    if (picture.blockList) addLink(linkTo(picture.stem + kBlockListKind.suffix), "block list");
    if (picture.blocks.counted) links += " (" + counted(picture.blocks.blockCount, "block", "blocks") + ")";
    page += links + "\n";
    appendLabels(page, picture.blocks);
    page += "</figcaption>\n</figure>\n</li>\n";
}

}  // namespace

std::string pageHtml(const PageModel& model) {
    const std::string& title = model.title;
    const std::vector<std::string>& path = model.path;
    const std::vector<Picture>& pictures = model.pictures;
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
    appendFolders(page, model.folders);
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
