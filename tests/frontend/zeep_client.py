# A SOAP client that zeep builds from the service's own WSDL: two Ifuncoes
# operations. Prints one JSON object per call.
# Arguments: base URL, then the enciphered product, quantity, user and password.
import json
import sys

import zeep
import zeep.helpers

base, product, quantity, user, password = sys.argv[1:6]


def report(operation, value):
    print(json.dumps({"operation": operation, "value": value}, ensure_ascii=False))


try:
    client = zeep.Client(base + "/wsdl/Ifuncoes")
    report("AtualizarEstoqueProduto", client.service.AtualizarEstoqueProduto(product, quantity, "+"))
    answer = client.service.IdentificaFornecedor(user, password, "", "")
    report("IdentificaFornecedor", zeep.helpers.serialize_object(answer, dict))
except zeep.exceptions.Error as error:
    report("fault", str(error))
    sys.exit(1)
