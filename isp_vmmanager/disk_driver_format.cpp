/*
 * Parses a domain's XML with libxml2 and returns the driver type of the disk whose target dev is
 * the given name. It returns empty when the text does not parse, when the root is no domain
 * element, or when no disk matches. of_target walks every devices element under the root and every
 * disk in each of them. disk_format scans one disk's children. The deleters hand libxml2's
 * document and strings back to its own free functions through unique_ptr.
 */
#include "isp_vmmanager/disk_driver_format.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>

namespace disk_driver_format {

namespace {

struct DocDeleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct XmlCharDeleter {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

bool named(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// The attribute's value, or empty when the element has none.
std::string attribute(xmlNode* node, const char* name) {
    std::unique_ptr<xmlChar, XmlCharDeleter> text(
        xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
    return text ? reinterpret_cast<const char*>(text.get()) : std::string();
}

// The driver type of one <disk>; found tells whether the disk's target is target.
std::string disk_format(xmlNode* disk, const std::string& target, bool& found) {
    std::string format;
    found = false;
    for (xmlNode* child = disk->children; child != nullptr; child = child->next) {
        // Should a disk have several target elements, the last one decides found.
        if (named(child, "target")) found = attribute(child, "dev") == target;
        // The last driver element wins. A matching disk without one yields an empty format.
        if (named(child, "driver")) format = attribute(child, "type");
    }
    return format;
}

}  // namespace

std::string of_target(const std::string& domain_xml, const std::string& target) {
    std::unique_ptr<xmlDoc, DocDeleter> doc(
        xmlReadMemory(domain_xml.data(), static_cast<int>(domain_xml.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) return "";
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || !named(root, "domain")) return "";
    for (xmlNode* devices = root->children; devices != nullptr; devices = devices->next) {
        if (!named(devices, "devices")) continue;
        for (xmlNode* disk = devices->children; disk != nullptr; disk = disk->next) {
            if (!named(disk, "disk")) continue;
            bool found = false;
            const std::string format = disk_format(disk, target, found);
            // The first matching disk in document order wins, even when its format is empty.
            if (found) return format;
        }
    }
    return "";
}

}  // namespace disk_driver_format
