/*
 * Turns a domain XML into Disk records. read parses the text and checks the <domain> root, then
 * passes each <disk> under any <devices> element to disk_of. disk_of fills the target, source,
 * flags, mirror attributes and the backing chain. snapshotted_outside then keeps the disks that
 * snapshotted_unless_named accepts and whose target is missing from the given set.
 */
#include "isp_vmmanager/host/domain_disks.h"

#include "isp_vmmanager/host/libvirt_xml.h"

namespace domain_disks {

namespace {

using libvirt_xml::attribute;
using libvirt_xml::named;

// The first attribute present among file, dev, dir and name is returned as is. Otherwise a volume
// is prefixed with its pool when one is given, so pool="p" volume="v" gives "p/v".
std::string source_of(xmlNode* source) {
    std::string value;
    for (const char* name : {"file", "dev", "dir", "name"}) {
        if (attribute(source, name, value)) return value;
    }
    std::string pool;
    if (attribute(source, "volume", value)) {
        return attribute(source, "pool", pool) ? pool + "/" + value : value;
    }
    return "";
}

// The images of a <backingStore> element and of those nested in it.
void read_backing(xmlNode* store, std::vector<Backing>& chain) {
    // Walks the nested chain by iteration rather than recursion. Each <source> becomes one entry
    // that carries its store's type and index, and the walk then descends into the last nested
    // <backingStore>, so entries come nearest first.
    while (store != nullptr) {
        xmlNode* next = nullptr;
        for (xmlNode* child = store->children; child != nullptr; child = child->next) {
            if (named(child, "source")) {
                Backing image{source_of(child), "", ""};
                attribute(store, "type", image.type);
                attribute(store, "index", image.index);
                chain.push_back(image);
            }
            if (named(child, "backingStore")) next = child;
        }
        store = next;
    }
}

Disk disk_of(xmlNode* element) {
    Disk disk;
    if (!attribute(element, "device", disk.device)) disk.device = "disk";
    attribute(element, "snapshot", disk.snapshot);
    for (xmlNode* child = element->children; child != nullptr; child = child->next) {
        if (named(child, "target")) attribute(child, "dev", disk.target);
        if (named(child, "source")) disk.source = source_of(child);
        if (named(child, "backingStore")) read_backing(child, disk.backing);
        if (named(child, "readonly")) disk.readonly = true;
        if (named(child, "shareable")) disk.shareable = true;
        if (named(child, "mirror")) {
            disk.mirror = true;
            attribute(child, "job", disk.mirror_job);
            attribute(child, "ready", disk.mirror_ready);
        }
    }
    return disk;
}

}  // namespace

bool read(const std::string& domain_xml, std::vector<Disk>& disks) {
    const libvirt_xml::Document doc = libvirt_xml::parse(domain_xml);
    // The vector is only appended to, so disks that were already in it stay in front of the new
    // ones.
    if (!doc) return false;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || !named(root, "domain")) return false;
    for (xmlNode* devices = root->children; devices != nullptr; devices = devices->next) {
        if (!named(devices, "devices")) continue;
        for (xmlNode* element = devices->children; element != nullptr; element = element->next) {
            if (named(element, "disk")) disks.push_back(disk_of(element));
        }
    }
    return true;
}

bool snapshotted_unless_named(const Disk& disk) {
    return !disk.readonly && disk.device != "cdrom" && !disk.source.empty() &&
           disk.snapshot != "no";
}

std::vector<Disk> snapshotted_outside(const std::vector<Disk>& disks,
                                      const std::set<std::string>& targets) {
    std::vector<Disk> outside;
    for (const auto& disk : disks) {
        // A disk is skipped when it is named in targets or when libvirt would leave it alone; the
        // input order is kept.
        if (targets.count(disk.target) == 0 && snapshotted_unless_named(disk)) {
            outside.push_back(disk);
        }
    }
    return outside;
}

}  // namespace domain_disks
