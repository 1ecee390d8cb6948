# A suds client of IDMPedidos, built from the served WSDL: a read with a
# positive Count, whose Params it sends and reads back, and the provider's
# parameter list. Argument: base URL. Prints the lists as [a, b, ...].
import sys

from suds.client import Client
from suds.sax.element import Element

XSD = "http://www.w3.org/2001/XMLSchema"


def soap_array(name, values):
    """suds writes no list for an untyped part: the SOAP-encoded array by
    hand. (prettyxml below: suds leaves such an element's children out of
    its compact form.)"""
    element = Element(name)
    element.set("xsi:type", "SOAP-ENC:Array")
    element.addPrefix("xsd", XSD)
    for value in values:
        if isinstance(value, list):
            element.append(soap_array("item", value))
        else:
            item = Element("item")
            item.set("xsi:type", "xsd:int" if isinstance(value, int) else "xsd:string")
            item.setText(str(value))
            element.append(item)
    return element


def listed(value):
    if value is None:
        return "null"
    if isinstance(value, list):
        return "[" + ", ".join(listed(item) for item in value) + "]"
    return str(value)


data = Client(sys.argv[1] + "/wsdl/IDMPedidos", cache=None, prettyxml=True, timeout=20).service
# Params: one parameter [name, value, data type 1 text, param type 1 input].
records = data.SAS_GetRecords("dspProdutos", 2, 8, "", soap_array("Params", [["PDESCRICAO", "C%", 1, 1]]), None)
print("Params answer: RecsOut %s, %s" % (records.RecsOut, listed(records.Params)))
print("provider parameters:", listed(data.SAS_GetParams("dspProdutos", None)["return"]))
