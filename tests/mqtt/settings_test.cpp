#include "mqtt/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

struct UrlCase {
    std::string_view text;
    bool valid;
    bool tls = false;
    std::string_view host = "";
    uint16_t port = 0;
};

TEST(BrokerUrl, ReadsBothSchemesWithTheirPortsAndRefusesTheRest) {
    const UrlCase cases[] = {
        {"mqtt://broker", true, false, "broker", 1883},
        {"mqtts://broker", true, true, "broker", 8883},
        {"MQTTS://broker.site.example:9883/", true, true, "broker.site.example", 9883},
        {"mqtt://192.0.2.7:1884", true, false, "192.0.2.7", 1884},
        {"mqtt://[::1]", true, false, "[::1]", 1883},
        {"mqtts://[2001:db8::5]:8884", true, true, "[2001:db8::5]", 8884},
        {"broker:1883", false},
        {"tcp://broker:1883", false},
        {"mqtt://", false},
        {"mqtt://:1883", false},
        {"mqtt://broker:", false},
        {"mqtt://broker:0", false},
        {"mqtt://broker:65536", false},
        {"mqtt://broker:18x3", false},
        {"mqtt://broker/topic", false},
        {"mqtt://::1", false},
        {"mqtt://[::1", false},
        {"mqtt://[host]:1883", false},
        {"mqtt://user:secret@broker", false},
        {"mqtt://bro ker", false},
    };
    for (const UrlCase& c : cases) {
        const std::optional<mqtt::BrokerUrl> url = mqtt::parse_broker_url(c.text);
        ASSERT_EQ(url.has_value(), c.valid) << c.text;
        if (!url) continue;
        EXPECT_EQ(url->tls, c.tls) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
    }
}

TEST(BrokerUrl, IsShownWithItsPortAndGivenToTheLibraryByItsTransport) {
    const mqtt::BrokerUrl plain = *mqtt::parse_broker_url("mqtt://[::1]");
    EXPECT_EQ(mqtt::broker_url_text(plain), "mqtt://[::1]:1883");
    EXPECT_EQ(mqtt::library_uri(plain), "tcp://[::1]:1883");
    const mqtt::BrokerUrl tls = *mqtt::parse_broker_url("mqtts://broker");
    EXPECT_EQ(mqtt::broker_url_text(tls), "mqtts://broker:8883");
    EXPECT_EQ(mqtt::library_uri(tls), "ssl://broker:8883");
}

TEST(TopicPrefix, TakesPlainTopicsOnly) {
    const struct {
        std::string prefix;
        bool valid;
    } cases[] = {
        {"board/pump-3", true},
        {"site/hall 2/meter", true},
        {std::string(mqtt::kTopicPrefixMax, 'a'), true},
        {std::string(mqtt::kTopicPrefixMax + 1, 'a'), false},
        {"", false},
        {"board/+", false},
        {"board/#", false},
        {"$SYS/board", false},
        {"board/", false},
        {std::string("board/a\0b", 9), false},
        {"board/a\nb", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mqtt::topic_prefix_valid(c.prefix), c.valid) << c.prefix;
}

TEST(Credentials, AreTheFirstLineSplitAtItsFirstColon) {
    const struct {
        std::string_view text;
        std::optional<mqtt::Credentials> expected;
    } cases[] = {
        {"board:s3cret\n", mqtt::Credentials{"board", "s3cret"}},
        {"board:s3cret", mqtt::Credentials{"board", "s3cret"}},
        {"board:s3cret\r\nignored:line\n", mqtt::Credentials{"board", "s3cret"}},
        {"board:a:b:c\n", mqtt::Credentials{"board", "a:b:c"}},
        {"board:\n", mqtt::Credentials{"board", ""}},
        {":s3cret\n", std::nullopt},
        {"board\n", std::nullopt},
        {"", std::nullopt},
        {"\nboard:s3cret\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<mqtt::Credentials> got = mqtt::parse_credentials(c.text);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->user, c.expected->user);
        EXPECT_EQ(got->password, c.expected->password);
    }
}

}  // namespace
