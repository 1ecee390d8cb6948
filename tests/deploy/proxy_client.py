# The zeep counterpart of proxy_client.php, with the same arguments and the
# same output: a SOAP client built from the WSDL it fetches through nginx,
# with the credentials of one kind of client. Run with Debian's python3
# (python3-zeep).
import json
import sys

import requests
import zeep
from lxml import etree
from zeep.plugins import Plugin
from zeep.transports import Transport

# zeep reads the SOAP encoding schema that rpc/encoded WSDLs rely on; it is
# served from here so that nothing is fetched from outside. The parts of it
# that the service's WSDL uses: the array type and its attributes.
SOAP_ENCODING = "http://schemas.xmlsoap.org/soap/encoding/"
SOAP_ENCODING_SCHEMA = b"""<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
    xmlns:tns="http://schemas.xmlsoap.org/soap/encoding/"
    targetNamespace="http://schemas.xmlsoap.org/soap/encoding/">
  <xs:attribute name="arrayType" type="xs:string"/>
  <xs:attribute name="offset" type="xs:string"/>
  <xs:complexType name="Array">
    <xs:sequence><xs:any minOccurs="0" maxOccurs="unbounded" processContents="lax"/></xs:sequence>
    <xs:attribute ref="tns:arrayType"/>
    <xs:attribute ref="tns:offset"/>
    <xs:anyAttribute namespace="##other" processContents="lax"/>
  </xs:complexType>
</xs:schema>"""

# The packed parameter list of dspProdutos: PDESCRICAO LIKE '%'.
PARAMS = (
    '<Params xmlns:T="urn:example.org:pedidos-types" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"'
    ' xmlns:xsd="http://www.w3.org/2001/XMLSchema" T:VarArrayType="8204"><V T:VarArrayType="8204">'
    '<V xsi:type="xsd:string">PDESCRICAO</V><V xsi:type="xsd:string">%</V>'
    '<V xsi:type="xsd:int">1</V><V xsi:type="xsd:int">1</V></V></Params>')


class LocalSchemas(Transport):
    def load(self, url):
        if url.rstrip("/") + "/" == SOAP_ENCODING:
            return SOAP_ENCODING_SCHEMA
        if not url.startswith(BASE + "/"):
            raise ValueError("refusing to fetch " + url)
        return super().load(url)


class PackedParams(Plugin):
    """Puts the packed parameter list, an anyType part, into the request as written."""

    def egress(self, envelope, http_headers, operation, binding_options):
        for params in envelope.iter("Params"):
            params.getparent().replace(params, etree.fromstring(PARAMS))
            break
        return envelope, http_headers


def report(value):
    print(json.dumps(value, ensure_ascii=False, separators=(",", ":")), flush=True)


BASE, ca, credentials = sys.argv[1:4]
session = requests.Session()
# Only what the arguments say: no CA bundle, proxy or netrc from the environment.
session.trust_env = False
session.verify = ca
kind = credentials.split(":", 2)
if kind[0] == "cert":
    session.cert = (kind[1], kind[2])
elif kind[0] == "basic":
    session.auth = requests.auth.HTTPBasicAuth(kind[1], kind[2])
transport = LocalSchemas(session=session, timeout=10, operation_timeout=10)

try:
    for call in sys.argv[4:]:
        parts = call.split(":")
        if parts[0] == "products":
            client = zeep.Client(BASE + "/wsdl/IDMPedidos", transport=transport, plugins=[PackedParams()])
            # Options 5: metadata and the XML form of the packet.
            result = client.service.SAS_GetRecords(ProviderName="dspProdutos", Count=-1, Options=5,
                                                   CommandText="", Params="", OwnerData=zeep.xsd.Nil)
            report({"operation": "SAS_GetRecords", "RecsOut": result["RecsOut"],
                    "rows": result["return"].count(b"<ROW ")})
        elif parts[0] == "identify":
            client = zeep.Client(BASE + "/wsdl/Ifuncoes", transport=transport)
            result = client.service.IdentificaFornecedor(Usuario=parts[1], Senha=parts[2], Codigo="", Nome="")
            report({"operation": "IdentificaFornecedor", "return": result["return"],
                    "Codigo": result["Codigo"], "Nome": result["Nome"]})
except (zeep.exceptions.Fault, zeep.exceptions.TransportError, requests.RequestException) as error:
    report({"operation": "fault", "value": str(error)})
    sys.exit(1)
