# A SOAP::Lite client of IDMPedidos: a read with a positive Count, whose
# Params it sends as Perl arrays and reads back, and the provider's parameter
# list. Argument: base URL. Prints the lists as [a, b, ...].
use strict;
use warnings;
use SOAP::Lite;

my $base = shift or die "usage: soap_lite_lists_client.pl BASE_URL\n";
my $data = SOAP::Lite->proxy("$base/soap/IDMPedidos", timeout => 20)
  ->ns('urn:uDMPedidos-IDMPedidos', 'NS1')
  ->on_action(sub { "urn:uDMPedidos-IDMPedidos#$_[1]" });

sub list {
  my ($value) = @_;
  return 'null' unless defined $value;
  return $value unless ref $value eq 'ARRAY';
  return '[' . join(', ', map { list($_) } @$value) . ']';
}

sub call {
  my $answer = $data->call(@_);
  die $answer->faultstring . "\n" if $answer->fault;
  return $answer;
}

# Params: one parameter [name, value, data type 1 text, param type 1 input].
my $params = [[SOAP::Data->type(string => 'PDESCRICAO'), SOAP::Data->type(string => 'C%'), 1, 1]];
my $records = call('SAS_GetRecords', SOAP::Data->name(ProviderName => 'dspProdutos'), SOAP::Data->name(Count => 2),
  SOAP::Data->name(Options => 8), SOAP::Data->name(CommandText => ''), SOAP::Data->name(Params => $params),
  SOAP::Data->name(OwnerData => undef));
print 'Params answer: RecsOut ', $records->valueof('//RecsOut'), ', ', list($records->valueof('//Params')), "\n";
my $parameters = call('SAS_GetParams', SOAP::Data->name(ProviderName => 'dspProdutos'),
  SOAP::Data->name(OwnerData => undef));
print 'provider parameters: ', list($parameters->result), "\n";
