<?php
// A data client as PHP's SoapClient builds it from the IDMPedidos WSDL, with
// PHP's natural values: parameter lists as PHP arrays (sent as SOAP-encoded
// arrays), a delta by hand with field names in lower case and a changes
// record that names only what changed. Prints one JSON object per call.
// Argument: base URL.
[$script, $base] = $argv;
$data = new SoapClient("$base/wsdl/IDMPedidos",
                       ['cache_wsdl' => WSDL_CACHE_NONE, 'exceptions' => true, 'connection_timeout' => 10]);
function report($call, $value) {
  echo json_encode(['call' => $call, 'value' => $value], JSON_UNESCAPED_UNICODE), "\n";
}
function records($data, $name, $provider, $params) {
  try {
    $answer = $data->SAS_GetRecords($provider, -1, 8, '', $params, null);
    preg_match_all('/<ROW [^>]*>/', $answer['return'], $rows);
    report($name, ['RecsOut' => $answer['RecsOut'], 'rows' => count($rows[0])]);
  } catch (SoapFault $fault) {
    report($name, $fault->getMessage());
  }
}
records($data, 'one parameter', 'dspProdutos', [['PDESCRICAO', '%', 1, 1]]);
records($data, 'one parameter, name and value only', 'dspItens_Pedido', [['PPED_CODIGO', 1]]);
records($data, 'no parameter', 'dspProdutos', null);
records($data, 'an empty list', 'dspProdutos', []);
records($data, 'a parameter without its list', 'dspProdutos', ['PDESCRICAO', '%', 1, 1]);
records($data, 'a text', 'dspProdutos', '%');

// The open order's status, from a delta whose fields are named in lower case
// and whose changes record holds only the status: the date stays.
$fields = '<FIELD attrname="ped_codigo" fieldtype="i4" required="true"/>'
        . '<FIELD attrname="for_codigo" fieldtype="i4" required="true"/>'
        . '<FIELD attrname="ped_data" fieldtype="date"/>'
        . '<FIELD attrname="Ped_Status" fieldtype="string" SUBTYPE="FixedChar" WIDTH="1"/>';
$delta = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><DATAPACKET Version="2.0"><METADATA>'
       . "<FIELDS>$fields</FIELDS><PARAMS DATASET_DELTA=\"1\"/></METADATA><ROWDATA>"
       . '<ROW RowState="1" ped_codigo="1" for_codigo="3" ped_data="20261201" Ped_Status="A"/>'
       . '<ROW RowState="8" Ped_Status="F"/></ROWDATA></DATAPACKET>';
try {
  $answer = $data->SAS_ApplyUpdates('dspPedidos', new SoapVar($delta, XSD_BASE64BINARY), 0, null);
  report('lower-case delta', ['ErrorCount' => $answer['ErrorCount'], 'return' => $answer['return']]);
} catch (SoapFault $fault) {
  report('lower-case delta', $fault->getMessage());
}

// The lists the service answers: Params of a read with a positive Count and
// the provider's parameter list, as PHP reads SOAP-encoded arrays.
$answer = $data->SAS_GetRecords('dspProdutos', 2, 8, '', [['PDESCRICAO', 'C%', 1, 1]], null);
report('Params answer', ['RecsOut' => $answer['RecsOut'], 'Params' => $answer['Params']]);
report('provider parameters', $data->SAS_GetParams('dspProdutos', null)['return']);
