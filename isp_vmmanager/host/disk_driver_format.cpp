/*
 * Looks up the format libvirt uses for one disk by parsing the domain XML and walking from the
 * <domain> root through each <devices> element to its <disk> children. Each disk's children are
 * scanned by disk_format, and the first disk whose target matches supplies the answer.
 */
#include "isp_vmmanager/host/disk_driver_format.h"

#include "isp_vmmanager/host/libvirt_xml.h"

namespace disk_driver_format {

namespace {

using libvirt_xml::attribute;
using libvirt_xml::named;

// The driver type of one <disk>; found tells whether the disk's target is target.
std::string disk_format(xmlNode* disk, const std::string& target, bool& found) {
    std::string format;
    found = false;
    for (xmlNode* child = disk->children; child != nullptr; child = child->next) {
        if (named(child, "target")) {
            std::string dev;
            attribute(child, "dev", dev);
            // Each <target> child overwrites found, so when a disk has several, only the last one
            // decides.
            found = dev == target;
        }
        if (named(child, "driver")) {
            // Cleared before each read, so only the last <driver> child's type counts.
            format.clear();
            attribute(child, "type", format);
        }
    }
    return format;
}

}  // namespace

std::string of_target(const std::string& domain_xml, const std::string& target) {
    const libvirt_xml::Document doc = libvirt_xml::parse(domain_xml);
    if (!doc) return "";
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || !named(root, "domain")) return "";
    for (xmlNode* devices = root->children; devices != nullptr; devices = devices->next) {
        if (!named(devices, "devices")) continue;
        for (xmlNode* disk = devices->children; disk != nullptr; disk = disk->next) {
            if (!named(disk, "disk")) continue;
            bool found = false;
            const std::string format = disk_format(disk, target, found);
            // The first matching disk in document order wins, and later disks with the same target
            // are never examined.
            if (found) return format;
        }
    }
    return "";
}

}  // namespace disk_driver_format
