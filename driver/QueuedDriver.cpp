// SPDX-License-Identifier: MIT
// The back-end's calls turned into BridgeQueue's tasks: the ones the console
// needs an answer to wait, the others are posted.
#include "driver/QueuedDriver.h"

#include <utility>

QueuedDriver::QueuedDriver(std::unique_ptr<DriverBackend> driver) : driver_(std::move(driver)) {}

unsigned char QueuedDriver::run()
{
    return queue_.wait([this] { return driver_->run(); });
}

unsigned char QueuedDriver::stop()
{
    return queue_.wait([this] { return driver_->stop(); });
}

unsigned char QueuedDriver::setComPort(unsigned char port)
{
    queue_.post([this, port] { return driver_->setComPort(port); });
    return 1;
}

unsigned char QueuedDriver::setRemoteAverage(int value)
{
    queue_.post([this, value] { return driver_->setRemoteAverage(value); });
    return 1;
}

void QueuedDriver::setMessageHandlers(MessageHandlers handlers)
{
    queue_.post([this, handlers] {
        driver_->setMessageHandlers(handlers);
        return static_cast<unsigned char>(1);
    });
}

bool QueuedDriver::isLoaded() const
{
    return driver_->isLoaded();
}

void QueuedDriver::prepare()
{
    queue_.post([this] {
        driver_->prepare();
        return static_cast<unsigned char>(1);
    });
}
