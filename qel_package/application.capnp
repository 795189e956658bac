# Wire form of a compiled application package: one message whose root is an
# Application. Only the place of each field (data bits, pointer index) and its
# type matter to readers; fields are declared in place order so that the
# standard layout rules put every field where packages already have it.
@0xfd37324ea2ddd467;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("qel_package::application_capnp");

struct Application {
  formatVersion @0 :UInt32;        # bits 0-31
  tileMemoryBase @1 :UInt32;       # bits 32-63
  tileMemorySize @2 :UInt32;       # bits 64-95
  compilerVersion @3 :Text;        # pointer 0
  architecture @4 :Text;           # pointer 1
  tiles @5 :List(TileImage);       # pointer 2
  inputs @6 :List(Binding);        # pointer 3
  outputs @7 :List(Binding);       # pointer 4
  weights @8 :List(Binding);       # pointer 5
  hostExchange @9 :HostExchange;   # pointer 6
  entryPoints @10 :List(EntryPoint);              # pointer 7
  deviceConfigWrites @11 :List(DeviceConfigWrite); # pointer 8
  profileTiles @12 :List(TileProfilePlan);        # pointer 9
  debugSymbols @13 :List(DebugSymbol);            # pointer 10
  debugRegions @14 :List(DebugRegion);            # pointer 11
}

struct TileImage {
  tile @0 :UInt32;
  valueA @1 :UInt32;
  valueB @2 :UInt32;
  valueC @3 :UInt32;
  segments @4 :List(Segment);
}

struct Segment {
  address @0 :UInt32;
  memorySize @1 :UInt32;
  valueA @2 :UInt32;
  data @3 :Data;
}

struct Binding {
  name @0 :Text;
  auxText @1 :Text;
  auxValues @2 :List(UInt32);
  slices @3 :List(RegionSlice);
}

struct RegionSlice {
  tile @0 :UInt32;
  address @1 :UInt32;
  valueA @2 :UInt64;
  size @3 :UInt64;
}

struct HostExchange {
  valueA @0 :UInt32;
  startupPage @1 :UInt32;
  startupOffset @2 :UInt64;
  pages @3 :List(HostPage);
  pageTable @4 :List(UInt32);
  calls @5 :List(HostCall);
}

struct HostPage {
  id @0 :UInt32;
  # bits 32-63 hold nothing
  size @1 :UInt64;
}

struct HostCall {
  valueA @0 :UInt32;
  valueB @1 :UInt32;
  invocations @2 :UInt32 = 1;
  name @3 :Text;
  inputSlices @4 :List(HostSlice);
  outputSlices @5 :List(HostSlice);
  inputBatchEnds @6 :List(UInt32);
  outputBatchEnds @7 :List(UInt32);
}

struct HostSlice {
  page @0 :UInt32;
  # bits 32-63 hold nothing
  offset @1 :UInt64;
  valueA @2 :UInt64;
  size @3 :UInt64;
}

struct EntryPoint {
  valueA @0 :UInt32;
  valueB @1 :UInt32;
  name @2 :Text;
}

struct DebugSymbol {
  valueA @0 :UInt32;
  name @1 :Text;
}

struct DebugRegion {
  tile @0 :UInt32;
  start @1 :UInt32;
  size @2 :UInt32;
  name @3 :Text;
}

struct DeviceConfigWrite {
  address @0 :UInt32;
  value @1 :UInt32;
}

struct TileProfilePlan {
  tile @0 :UInt32;
  steps @1 :List(ProfileStepPlan);
}

enum ProfileStepKind {
  sync @0;
  compute @1;
  annotated @2;
  other @3;
}

struct ProfileStepPlan {
  index @0 :UInt32;
  valueA @1 :UInt32;
  valueB @2 :UInt32;
  kind @3 :ProfileStepKind;   # bits 96-111; 112-127 hold nothing
  valueC @4 :UInt32;
  name @5 :Text;
  label @6 :Text;
  metadata @7 :List(ProfileMetadata);
  exchangeActivities @8 :List(ProfileExchangeActivity);
}

struct ProfileMetadata {
  key @0 :Text;
  value @1 :Text;
}

enum ProfileExchangeActivityKind {
  send @0;
  receive @1;
  both @2;
}

struct ProfileExchangeActivity {
  kind @0 :ProfileExchangeActivityKind;
  valueA @1 :UInt16;
  valueB @2 :UInt32;
  valueC @3 :UInt32;
  flag @4 :Bool;              # bit 96; 97-127 hold nothing
}
