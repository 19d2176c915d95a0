# What `cmake --install` gives a host: libzsdk.so, the interface headers under include/zsdk, a
# CMake package (find_package(zsdk): zsdk::zsdk links the library, zsdk::headers is the headers
# alone, for hosts that load the library themselves and for plug-ins) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The interfaces a host or plug-in uses, with everything they include; each compiles on its own.
set(ZSDK_PUBLIC_HEADERS
  cx/WChar.h cx/WideString.h
  diagnostics/IDebugManager.h diagnostics/IFLTUMSIM.h diagnostics/ITimeTravel.h
  hub/DriverRecord.h hub/IDLLInterceptor.h hub/IFilterHandler.h hub/INotificationHandler.h hub/IOperation.h
  hub/IProcessInterceptor.h hub/NanoProtoHeader.h
  paths/FileCacheTypes.h paths/IDiscovery.h paths/IEnvVars.h paths/IFileCache.h paths/IFileCacheHandler.h
  paths/IPaths.h paths/IShortNames.h
  platform/Export.h platform/Guid.h platform/Handle.h platform/Heap.h platform/Time.h
  policy/IAllRules.h policy/IConfigUpdater.h policy/IConfigs.h policy/ILayerRules.h policy/IRuleProcessMatcher.h
  policy/IRuleProvider.h policy/IRules.h policy/RuleMode.h
  process/IHelper.h process/IManager.h process/ISnapshot.h process/ITree.h process/ITrustLevelManager.h
  providers/IPropsProvider.h
  sdk/Entry.h sdk/HostObject.h sdk/IBuffer.h sdk/IEvent.h sdk/IEventHandler.h sdk/IEventManager.h
  sdk/IEventOperationVerdicts.h
  sdk/IExternalPlugin.h sdk/IInputStream.h sdk/IInterface.h sdk/IInterfaceList.h sdk/ILogConfig.h
  sdk/IObject.h sdk/IObjectFactory.h sdk/IObjectFwd.h sdk/IObjectManager.h sdk/IOutputStream.h
  sdk/IPlugin.h sdk/IPluginStartWithConfig.h sdk/IProfilerTime.h sdk/IPropsSupervisor.h sdk/ISDK.h
  sdk/ISDKStartWithConfigs.h sdk/IStreamHelper.h sdk/ITask.h sdk/ITaskExecutor.h sdk/IUtilTime.h
  sdk/PluginEntry.h sdk/QueryInterface.h sdk/STLAlloc.h sdk/ZMem.h
  storage/IClientID.h storage/IIDGen.h storage/INonPEFilesCache.h storage/IPropsCache.h storage/ISettings.h
  values/IBinarySerializer.h values/IIDs.h values/IProp.h values/IProps.h values/IValue.h
  values/IValueReader.h values/IValueSerializer.h values/IValueWriter.h values/PropTypes.h)
foreach(header IN LISTS ZSDK_PUBLIC_HEADERS)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zsdk/${folder})
endforeach()

set_target_properties(zsdk_headers PROPERTIES EXPORT_NAME headers)
target_include_directories(zsdk_headers INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/zsdk>)
target_compile_features(zsdk_headers INTERFACE cxx_std_17)
target_link_libraries(zsdk INTERFACE zsdk_headers)
install(TARGETS zsdk zsdk_headers EXPORT zsdkTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

set(ZSDK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zsdk)
install(EXPORT zsdkTargets NAMESPACE zsdk:: DESTINATION ${ZSDK_CMAKE_DIR})
configure_package_config_file(cmake/zsdkConfig.cmake.in ${CMAKE_BINARY_DIR}/package/zsdkConfig.cmake
                              INSTALL_DESTINATION ${ZSDK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/zsdkConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/zsdkConfig.cmake ${CMAKE_BINARY_DIR}/package/zsdkConfigVersion.cmake
        DESTINATION ${ZSDK_CMAKE_DIR})

# The pkg-config file finds the prefix from its own place, so the package can be moved.
file(RELATIVE_PATH ZSDK_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/zsdk.pc.in ${CMAKE_BINARY_DIR}/package/zsdk.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/zsdk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
