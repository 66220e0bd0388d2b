// The MIME type's magic, held to the converter's own signature, and the
// thumbnailer entry, held to the type: neither may drift on its own.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "digitizer.h"

namespace {

std::string readSource(const char* path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value of the first attribute name="..." behind after.
std::string attribute(const std::string& xml, const std::string& after, const std::string& name) {
    std::size_t start = xml.find(after);
    if (start == std::string::npos) return "(no " + after + ")";
    std::string opening = name + "=\"";
    std::size_t value = xml.find(opening, start);
    if (value == std::string::npos) return "(no " + name + ")";
    value += opening.size();
    return xml.substr(value, xml.find('"', value) - value);
}

// The magic's other conditions are held by what GIO makes of it (desktop_test.cpp).
TEST(MimeType, TheMagicIsTheConvertersSignatureAtItsOffset) {
    const std::string xml = readSource(QUORBEX_MIME_XML);
    const std::string signatureMatch = "<match type=\"string\"";
    EXPECT_EQ(attribute(xml, signatureMatch, "offset"), std::to_string(kDigitizerSignatureOffset));
    EXPECT_EQ(attribute(xml, signatureMatch, "value"), std::string(kDigitizerSignature, kDigitizerSignatureBytes));
    EXPECT_EQ(attribute(xml, "<glob ", "pattern"), "*.dig");
}

TEST(MimeType, TheThumbnailerEntryIsForThatType) {
    const std::string type = attribute(readSource(QUORBEX_MIME_XML), "<mime-type ", "type");
    EXPECT_EQ(type.compare(0, 8, "image/x-"), 0) << type;
    const std::string entry = readSource(QUORBEX_THUMBNAILER_ENTRY);
    EXPECT_NE(entry.find("\nMimeType=" + type + ";\n"), std::string::npos) << entry;
}

}  // namespace
