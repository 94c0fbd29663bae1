/*
 * Thin wrappers over libxml2 for reading domain XML. parse returns an owning document, named tests
 * an element's name, and attribute copies an attribute into a std::string, freeing libxml2's
 * buffer through XmlCharDeleter.
 */
#include "isp_vmmanager/host/libvirt_xml.h"

#include <libxml/parser.h>

namespace libvirt_xml {

namespace {

struct XmlCharDeleter {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

}  // namespace

Document parse(const std::string& text) {
    // xmlReadMemory takes an int length. The flags forbid network fetches and silence libxml2's
    // own error and warning output.
    return Document(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

bool named(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

bool attribute(xmlNode* node, const char* name, std::string& value) {
    std::unique_ptr<xmlChar, XmlCharDeleter> text(
        xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
    if (!text) return false;
    value = reinterpret_cast<const char*>(text.get());
    return true;
}

}  // namespace libvirt_xml
