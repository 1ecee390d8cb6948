// Ifuncoes: the service's business interface, as the SOAP layer calls it.
//
// The four operations carry single-byte text in the service's ANSI code page
// (Windows-1252 for the service's own Portuguese texts) in std::string. The SOAP
// layer converts the wire's Unicode to and from that code page; an implementation
// never sees XML. Its SOAP namespace is "urn:funcoesIntf-Ifuncoes" (unit
// "funcoesIntf", interface "Ifuncoes").
//
// Contract shared by the operations: each one reports every outcome in its result
// (a message text or a Boolean) and lets no failure of its own work escape; an
// exception that does escape is answered by the SOAP layer with a fault carrying
// its message. An implementing object serves one call on one thread.
#pragma once

#include <string>

namespace pedidos {

class Ifuncoes {
 public:
  virtual ~Ifuncoes() = default;

  // Assembles purchase orders for every product at or below its minimum stock;
  // returns the outcome message.
  virtual std::string MontaPedidos() = 0;

  // Raises ("+") or lowers ("-") the stock of a product; any other Operacao
  // returns false at once. CodigoProduto and Qntde arrive enciphered.
  virtual bool AtualizarEstoqueProduto(const std::string& codigo_produto, const std::string& qntde,
                                       const std::string& operacao) = 0;

  // Changes the status of an order; returns the outcome message. Both arguments
  // arrive enciphered.
  virtual std::string AlterarStatusPedido(const std::string& codigo_pedido,
                                          const std::string& status) = 0;

  // Identifies a supplier by user name and password (both enciphered). codigo and
  // nome are in/out: they arrive with what the client sent and leave with the
  // supplier's code and name (empty when not identified).
  virtual bool IdentificaFornecedor(const std::string& usuario, const std::string& senha,
                                    std::string& codigo, std::string& nome) = 0;
};

}  // namespace pedidos
