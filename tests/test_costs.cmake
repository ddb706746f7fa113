# Read by CTest after the discovered tests are added. A fresh build directory has no record of how
# long each test takes, so CTest would start them in number order and leave the window journeys and
# the other minute-long runs for last, on an otherwise idle machine. These groups start first, the
# longest first, and the short tests fill in beside them; once a run has recorded its own times,
# CTest uses those instead. Seconds as measured on a quiet machine, per group of the longest test.
set(oskavel_test_costs
  EngineContainment 99  WindowDeepScan 97  Stores/EngineKills 78  DeepScanImages 74  Attacks 62
  BrokerImagingJourney 61  LiveImaging 58  FilesystemBrokerJourney 58  BrokerTestDisk 57  LiveAnalysis 50
  KilledSaves 47  BrokerUndeleteUnderAttack 42  BrokerUndeleteJourney 40  WindowJourney 37
  BrokerTestDiskLargeSource 37  Probe 31  LockedCatalog 28  BrokerCarvingJourney 26  SystemPrompt 26
  DeepScanResume 24  BrokerAnalysisJourney 24  RealDisks 21  FilesystemUndeleteJourney 20  BrokerUndelete 20
  WindowStartup 19  WindowTest 17)

foreach(program IN LISTS oskavel_test_programs)
  foreach(test IN LISTS ${program}_TESTS)
    string(REGEX REPLACE "\\..*" "" group "${test}")
    list(FIND oskavel_test_costs "${group}" at)
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(GET oskavel_test_costs ${at} cost)
      set_tests_properties("${test}" PROPERTIES COST ${cost})
    endif()
  endforeach()
endforeach()
