// A client of both interfaces through the proxies that Mono's wsdl made from
// the served WSDL, used as generated: no message rewriting, no encoding set
// by hand. Argument: the cipher key. Prints one line a call, for the test to
// compare; a fault prints the class the toolkit raised it as.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Security.Cryptography;
using System.Text;
using System.Text.RegularExpressions;
using System.Web.Services.Protocols;
using Pedidos.Data;
using Pedidos.Funcoes;

static class MonoClient {
  static string key;

  // The argument cipher, for Windows-1252 text.
  static string Encipher(string text) {
    var draw = new byte[1];
    RandomNumberGenerator.Create().GetBytes(draw);
    int previous = draw[0];
    var enciphered = new StringBuilder(previous.ToString("X2"));
    byte[] plain = Encoding.GetEncoding(1252).GetBytes(text);
    for (int i = 0; i < plain.Length; i++) {
      previous = ((plain[i] + previous) % 255) ^ key[i % key.Length];
      enciphered.Append(previous.ToString("X2"));
    }
    return enciphered.ToString();
  }

  // A list the service answers, as [a, b, ...] with nested lists inside.
  static string List(object value) {
    if (value == null) return "null";
    var items = value as object[];
    return items == null ? value.ToString() : "[" + string.Join(", ", items.Select(List)) + "]";
  }

  static IEnumerable<string> Descriptions(object xmlPacket) {
    string text = Encoding.UTF8.GetString((byte[]) xmlPacket);
    return Regex.Matches(text, "<ROW [^>]*PRO_DESCRICAO=\"([^\"]*)\"").Cast<Match>().Select(m => m.Groups[1].Value);
  }

  // Params: one parameter [name, value, data type 1 text, param type 1 input].
  static object Like(string pattern) { return new object[] { new object[] { "PDESCRICAO", pattern, 1, 1 } }; }

  static void Main(string[] args) {
    Console.OutputEncoding = new UTF8Encoding(false);
    key = args[0];
    // The addresses the WSDL documents published.
    var funcoes = new Ifuncoesservice();
    var data = new IDMPedidosservice();

    Console.WriteLine("MontaPedidos: " + funcoes.MontaPedidos());
    Console.WriteLine("AtualizarEstoqueProduto: " +
                      (funcoes.AtualizarEstoqueProduto(Encipher("2"), Encipher("5"), "+") ? "true" : "false"));
    Console.WriteLine("AlterarStatusPedido: " + funcoes.AlterarStatusPedido(Encipher("1"), Encipher("F")));
    Console.WriteLine("AlterarStatusPedido: " + funcoes.AlterarStatusPedido("not hexadecimal", Encipher("F")));
    string codigo = "", nome = "";
    bool identified = funcoes.IdentificaFornecedor(Encipher("central"), Encipher("central123"), ref codigo, ref nome);
    Console.WriteLine("IdentificaFornecedor: " + (identified ? "true" : "false") + " " + codigo + " " + nome);

    Console.WriteLine("SAS_GetProviderNames: " + string.Join(" ", data.SAS_GetProviderNames()));

    object parameters = Like("%"), owner = null;
    int recsOut;
    var binary = (byte[]) data.SAS_GetRecords("dspProdutos", -1, 0, "", ref parameters, ref owner, out recsOut);
    Console.WriteLine(string.Format("SAS_GetRecords binary: {0} records, signature {1:X2} {2:X2} {3:X2} {4:X2}",
                                    recsOut, binary[0], binary[1], binary[2], binary[3]));

    parameters = Like("%");
    object packet = data.SAS_GetRecords("dspProdutos", -1, 8, "", ref parameters, ref owner, out recsOut);
    Console.WriteLine("SAS_GetRecords XML: " + recsOut + " records: " + string.Join(", ", Descriptions(packet)));

    parameters = Like("%");
    packet = data.SAS_GetRecords("dspProdutos", 2, 4, "", ref parameters, ref owner, out recsOut);
    Console.WriteLine("SAS_GetRecords Count 2: " + string.Join(", ", Descriptions(packet)) + "; Params " +
                      List(parameters));

    Console.WriteLine("SAS_GetParams: " + List(data.SAS_GetParams("dspProdutos", ref owner)));

    // Product 3's record as read, marked original, then a changes record
    // holding only the new minimum stock.
    parameters = Like("Caderno%");
    string read = Encoding.UTF8.GetString(
        (byte[]) data.SAS_GetRecords("dspProdutos", -1, 8, "", ref parameters, ref owner, out recsOut));
    string original = Regex.Match(read, "<ROW [^>]*>").Value.Replace("<ROW ", "<ROW RowState=\"1\" ");
    string delta = Regex.Replace(read.Replace("<PARAMS/>", "<PARAMS DATASET_DELTA=\"1\"/>"), "<ROWDATA>.*</ROWDATA>",
        m => "<ROWDATA>" + original + "<ROW RowState=\"8\" PRO_ESTOQUEMINIMO=\"25\"/></ROWDATA>", RegexOptions.Singleline);
    int errorCount;
    object errors = data.SAS_ApplyUpdates("dspProdutos", Encoding.UTF8.GetBytes(delta), 0, ref owner, out errorCount);
    Console.WriteLine("SAS_ApplyUpdates: " + errorCount + " errors, error packet " + List(errors));

    try {
      data.SAS_GetRecords("dspNada", -1, 0, "", ref parameters, ref owner, out recsOut);
      Console.WriteLine("fault: none");
    } catch (SoapException fault) {
      Console.WriteLine("fault: " + fault.GetType().Name + " " + fault.Code.Name + ": " + fault.Message);
    }
  }
}
