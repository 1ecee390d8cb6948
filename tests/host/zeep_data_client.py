# A data client that zeep builds from the IDMPedidos WSDL, reading the lists
# the service answers: Params of a read with a positive Count and the
# provider's parameter list. Prints one JSON object per call.
# Argument: base URL.
import json
import sys

from lxml import etree
from zeep import Client, Transport, xsd
from zeep.xsd.types.base import Type

ENCODING = "http://schemas.xmlsoap.org/soap/encoding/"
XSD = "http://www.w3.org/2001/XMLSchema"
XSI = "http://www.w3.org/2001/XMLSchema-instance"

# The part of the SOAP encoding schema zeep needs, for a machine without
# internet access.
ENCODING_SCHEMA = b"""<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
    xmlns:enc="http://schemas.xmlsoap.org/soap/encoding/"
    targetNamespace="http://schemas.xmlsoap.org/soap/encoding/">
  <xs:attribute name="arrayType" type="xs:string"/>
  <xs:complexType name="Array">
    <xs:sequence><xs:any minOccurs="0" maxOccurs="unbounded" processContents="lax"/></xs:sequence>
    <xs:attribute ref="enc:arrayType"/>
  </xs:complexType>
</xs:schema>"""


class OfflineTransport(Transport):
    def load(self, url):
        if url.rstrip("/") == ENCODING.rstrip("/"):
            return ENCODING_SCHEMA
        return super().load(url)


class SoapArray(Type):
    """Python lists as SOAP-encoded arrays of typed values."""

    def __init__(self):
        super().__init__(etree.QName(ENCODING, "Array"))

    def render(self, node, value, xsd_type=None, render_path=None):
        for item in value:
            child = etree.SubElement(node, "item")
            if isinstance(item, list):
                child.set("{%s}type" % XSI, self.qname)
                self.render(child, item)
            else:
                child.set("{%s}type" % XSI, etree.QName(XSD, "int" if isinstance(item, int) else "string"))
                child.text = str(item)


def plain(value):
    """A list as zeep reads it (an Array whose _value_1 holds the items; a nil
    item stays an element) as plain Python values."""
    if hasattr(value, "_value_1"):
        return plain(value._value_1)
    if isinstance(value, list):
        return [plain(item) for item in value]
    if isinstance(value, etree._Element):
        return None if value.get("{%s}nil" % XSI) == "true" else value.text
    return value


def report(call, value):
    print(json.dumps({"call": call, "value": value}, ensure_ascii=False))


NIL = xsd.AnyObject(None, None)
data = Client(sys.argv[1] + "/wsdl/IDMPedidos", transport=OfflineTransport()).service
answer = data.SAS_GetRecords("dspProdutos", 2, 8, "", xsd.AnyObject(SoapArray(), [["PDESCRICAO", "C%", 1, 1]]), NIL)
report("Params answer", {"RecsOut": answer["RecsOut"], "Params": plain(answer["Params"])})
report("provider parameters", plain(data.SAS_GetParams("dspProdutos", NIL)["return"]))
