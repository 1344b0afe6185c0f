// Every fuzz target runs with the plain scheduler (-entropic=0 put in front of its arguments;
// flags given on the command line still win, as they come later).
//
// Profiled, the entropic scheduler's bookkeeping (InputCorpus::UpdateFeatureFrequency and
// AddRareFeature) took 55-75% of each run once the corpus had grown, the targets' own code about
// 10%: the plain scheduler runs several times as many inputs, from the recorder's whole-system
// inputs down to a JSON decoder's.
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char entropic[] = "-entropic=0";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, entropic);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
  return 0;
}
