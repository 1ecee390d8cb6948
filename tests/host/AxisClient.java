// A client of both interfaces through the stubs that Axis 1.4's WSDL2Java
// made from the served WSDL, used as generated: no type mappings, no change
// to how Axis writes references (multi-refs on). Argument: the cipher key.
// Prints one line a call, for the test to compare.
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.xml.rpc.holders.IntHolder;
import javax.xml.rpc.holders.ObjectHolder;
import javax.xml.rpc.holders.StringHolder;
import org.apache.axis.AxisFault;
import pedidos.data.IDMPedidos;
import pedidos.data.IDMPedidosserviceLocator;
import pedidos.funcoes.Ifuncoes;
import pedidos.funcoes.IfuncoesserviceLocator;

public class AxisClient {
  static final PrintStream out = new PrintStream(new FileOutputStream(FileDescriptor.out), true, StandardCharsets.UTF_8);
  static final SecureRandom random = new SecureRandom();
  static String key;

  // The argument cipher, for Windows-1252 text.
  static String encipher(String text) throws Exception {
    int previous = random.nextInt(256);
    StringBuilder enciphered = new StringBuilder(String.format("%02X", previous));
    byte[] plain = text.getBytes("windows-1252");
    for (int i = 0; i < plain.length; i++) {
      previous = (((plain[i] & 0xFF) + previous) % 255) ^ key.charAt(i % key.length());
      enciphered.append(String.format("%02X", previous));
    }
    return enciphered.toString();
  }

  // A list the service answers, as [a, b, ...] with nested lists inside.
  static String list(Object value) {
    if (!(value instanceof Object[])) return String.valueOf(value);
    List<String> items = new ArrayList<>();
    for (Object item : (Object[]) value) items.add(list(item));
    return "[" + String.join(", ", items) + "]";
  }

  static List<String> descriptions(Object xmlPacket) {
    List<String> found = new ArrayList<>();
    String text = new String((byte[]) xmlPacket, StandardCharsets.UTF_8);
    Matcher row = Pattern.compile("<ROW [^>]*PRO_DESCRICAO=\"([^\"]*)\"").matcher(text);
    while (row.find()) found.add(row.group(1));
    return found;
  }

  // Params: one parameter [name, value, data type 1 text, param type 1 input].
  static Object[] like(String pattern) { return new Object[] {new Object[] {"PDESCRICAO", pattern, 1, 1}}; }

  public static void main(String[] args) throws Exception {
    key = args[0];
    // The addresses the WSDL documents published.
    Ifuncoes funcoes = new IfuncoesserviceLocator().getIfuncoesPort();
    IDMPedidos data = new IDMPedidosserviceLocator().getIDMPedidosPort();

    out.println("MontaPedidos: " + funcoes.montaPedidos());
    out.println("AtualizarEstoqueProduto: " + funcoes.atualizarEstoqueProduto(encipher("2"), encipher("5"), "+"));
    out.println("AlterarStatusPedido: " + funcoes.alterarStatusPedido(encipher("1"), encipher("F")));
    out.println("AlterarStatusPedido: " + funcoes.alterarStatusPedido("not hexadecimal", encipher("F")));
    StringHolder codigo = new StringHolder(""), nome = new StringHolder("");
    boolean identified = funcoes.identificaFornecedor(encipher("central"), encipher("central123"), codigo, nome);
    out.println("IdentificaFornecedor: " + identified + " " + codigo.value + " " + nome.value);

    out.println("SAS_GetProviderNames: " + String.join(" ", data.SAS_GetProviderNames()));

    ObjectHolder params = new ObjectHolder(like("%")), owner = new ObjectHolder(), packet = new ObjectHolder();
    IntHolder recsOut = new IntHolder();
    data.SAS_GetRecords("dspProdutos", -1, 0, "", params, owner, packet, recsOut);
    byte[] binary = (byte[]) packet.value;
    out.println(String.format("SAS_GetRecords binary: %d records, signature %02X %02X %02X %02X", recsOut.value,
        binary[0], binary[1], binary[2], binary[3]));

    params.value = like("%");
    data.SAS_GetRecords("dspProdutos", -1, 8, "", params, owner, packet, recsOut);
    out.println("SAS_GetRecords XML: " + recsOut.value + " records: " + String.join(", ", descriptions(packet.value)));

    params.value = like("%");
    data.SAS_GetRecords("dspProdutos", 2, 4, "", params, owner, packet, recsOut);
    out.println("SAS_GetRecords Count 2: " + String.join(", ", descriptions(packet.value)) + "; Params "
        + list(params.value));

    out.println("SAS_GetParams: " + list(data.SAS_GetParams("dspProdutos", owner)));

    // Product 3's record as read, marked original, then a changes record
    // holding only the new minimum stock.
    params.value = like("Caderno%");
    data.SAS_GetRecords("dspProdutos", -1, 8, "", params, owner, packet, recsOut);
    String read = new String((byte[]) packet.value, StandardCharsets.UTF_8);
    Matcher row = Pattern.compile("<ROW [^>]*>").matcher(read);
    row.find();
    String original = row.group().replace("<ROW ", "<ROW RowState=\"1\" ");
    String delta = read.replace("<PARAMS/>", "<PARAMS DATASET_DELTA=\"1\"/>")
        .replaceAll("(?s)<ROWDATA>.*</ROWDATA>", Matcher.quoteReplacement(
            "<ROWDATA>" + original + "<ROW RowState=\"8\" PRO_ESTOQUEMINIMO=\"25\"/></ROWDATA>"));
    IntHolder errorCount = new IntHolder();
    ObjectHolder errors = new ObjectHolder();
    data.SAS_ApplyUpdates("dspProdutos", delta.getBytes(StandardCharsets.UTF_8), 0, owner, errors, errorCount);
    out.println("SAS_ApplyUpdates: " + errorCount.value + " errors, error packet " + errors.value);

    try {
      data.SAS_GetRecords("dspNada", -1, 0, "", params, owner, packet, recsOut);
      out.println("fault: none");
    } catch (AxisFault fault) {
      out.println("fault: " + fault.getClass().getSimpleName() + " " + fault.getFaultCode().getLocalPart() + ": "
          + fault.getFaultString());
    }
  }
}
