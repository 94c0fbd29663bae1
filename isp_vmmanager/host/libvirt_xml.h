#pragma once
// Reading libvirt's domain XML with libxml2: the document parsed without network access or
// messages of the library's own, and the two questions the readers of its <disk> elements ask
// of a node.

#include <libxml/tree.h>

#include <memory>
#include <string>

namespace libvirt_xml {

struct DocumentDeleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Document = std::unique_ptr<xmlDoc, DocumentDeleter>;

// The parsed text; null when it is no XML. The root element is not checked.
Document parse(const std::string& text);

// Whether node is an element of that name.
bool named(const xmlNode* node, const char* name);

// Sets value from the element's attribute; false, with value untouched, when it has none.
bool attribute(xmlNode* node, const char* name, std::string& value);

}  // namespace libvirt_xml
