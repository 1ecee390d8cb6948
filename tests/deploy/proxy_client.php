<?php
// A SOAP client that PHP's SoapClient builds from the WSDL it fetches through
// nginx, with the credentials of one kind of client. Prints one JSON object
// per call; a fault prints {"operation":"fault",...} and exits 1.
// Arguments: base URL, CA file of the proxy's certificate, credentials
// ("none", "cert:CERTFILE:KEYFILE" or "basic:USER:PASSWORD"), then calls:
// "products" (SAS_GetRecords of dspProdutos, every product) or
// "identify:USER:PASSWORD" (IdentificaFornecedor, both enciphered).
[$script, $base, $ca, $credentials] = array_slice($argv, 0, 4);
$ssl = ['cafile' => $ca, 'verify_peer' => true, 'verify_peer_name' => true];
$options = ['cache_wsdl' => WSDL_CACHE_NONE, 'exceptions' => true, 'connection_timeout' => 10];
$kind = explode(':', $credentials, 3);
if ($kind[0] === 'cert') {
  $ssl['local_cert'] = $kind[1];
  $ssl['local_pk'] = $kind[2];
} elseif ($kind[0] === 'basic') {
  $options['login'] = $kind[1];
  $options['password'] = $kind[2];
}
$options['stream_context'] = stream_context_create(['ssl' => $ssl]);
function report($value) {
  echo json_encode($value, JSON_UNESCAPED_UNICODE), "\n";
}
try {
  foreach (array_slice($argv, 4) as $call) {
    $parts = explode(':', $call);
    if ($parts[0] === 'products') {
      $client = new SoapClient("$base/wsdl/IDMPedidos", $options);
      $params = new SoapVar(
          '<Params xmlns:T="urn:example.org:pedidos-types" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"'
          . ' xmlns:xsd="http://www.w3.org/2001/XMLSchema" T:VarArrayType="8204"><V T:VarArrayType="8204">'
          . '<V xsi:type="xsd:string">PDESCRICAO</V><V xsi:type="xsd:string">%</V>'
          . '<V xsi:type="xsd:int">1</V><V xsi:type="xsd:int">1</V></V></Params>', XSD_ANYXML);
      // Options 5: metadata and the XML form of the packet.
      $result = $client->SAS_GetRecords('dspProdutos', -1, 5, '', $params, null);
      report(['operation' => 'SAS_GetRecords', 'RecsOut' => $result['RecsOut'],
              'rows' => substr_count($result['return'], '<ROW ')]);
    } elseif ($parts[0] === 'identify') {
      $client = new SoapClient("$base/wsdl/Ifuncoes", $options);
      $result = $client->IdentificaFornecedor($parts[1], $parts[2], '', '');
      report(['operation' => 'IdentificaFornecedor', 'return' => $result['return'],
              'Codigo' => $result['Codigo'], 'Nome' => $result['Nome']]);
    }
  }
} catch (SoapFault $fault) {
  report(['operation' => 'fault', 'value' => $fault->getMessage()]);
  exit(1);
}
