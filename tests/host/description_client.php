<?php
// A SOAP client that PHP's SoapClient builds from the service's own WSDL: the
// four Ifuncoes operations, then IWSDLPublish. Prints one JSON object per call.
// Arguments: base URL, then the enciphered product, quantity, user, password,
// order and status.
[$script, $base, $product, $quantity, $user, $password, $order, $status] = $argv;
$options = ['cache_wsdl' => WSDL_CACHE_NONE, 'exceptions' => true, 'connection_timeout' => 10];
function report($operation, $value) {
  echo json_encode(['operation' => $operation, 'value' => $value], JSON_UNESCAPED_UNICODE), "\n";
}
try {
  $funcoes = new SoapClient("$base/wsdl/Ifuncoes", $options);
  report('functions', $funcoes->__getFunctions());
  report('AtualizarEstoqueProduto', $funcoes->AtualizarEstoqueProduto($product, $quantity, '+'));
  report('IdentificaFornecedor', $funcoes->IdentificaFornecedor($user, $password, '', ''));
  report('AlterarStatusPedido', $funcoes->AlterarStatusPedido($order, $status));
  report('MontaPedidos', $funcoes->MontaPedidos());

  $publish = new SoapClient("$base/wsdl/IWSDLPublish", $options);
  report('GetPortTypeList', $publish->GetPortTypeList());
  $wsdl = $publish->GetWSDLForPortType('Ifuncoes');
  report('GetWSDLForPortType', substr($wsdl, 0, 38));
} catch (SoapFault $fault) {
  report('fault', $fault->getMessage());
  exit(1);
}
