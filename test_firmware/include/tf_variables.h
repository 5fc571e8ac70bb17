// Names of the variables the test images share (vendor TEST_VARIABLE_GUID).
#pragma once

// The platform service provider: set (any content) to refuse saves.
#define PLATFORM_REFUSE_VARIABLE u"PlatformServiceRefuse"
// The capsule update protocol provider: its answers (UPDATE_PROVIDER_CONFIG)
// and its call log (UPDATE_PROVIDER_LOG), kept across resets.
#define UPDATE_CONFIG_VARIABLE u"UpdateProviderConfig"
#define UPDATE_LOG_VARIABLE u"UpdateProviderLog"
// The test application's scenario state, kept across resets.
#define TEST_STATE_VARIABLE u"CapsuleTestState"
