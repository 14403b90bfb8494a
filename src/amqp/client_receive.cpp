#include "amqp/client.h"
#include "amqp/client_internal.h"

#include <proton/condition.h>
#include <proton/delivery.h>
#include <proton/disposition.h>
#include <proton/link.h>
#include <proton/terminus.h>

namespace amqp {

MQLONG Client::openReceiver(Receiver *receiver, const std::string &address, long long timeoutMs)
{
    if (broken_)
        return MQRC_CONNECTION_BROKEN;
    pn_link_t *link = pn_receiver(session_, linkName("receiver").c_str());
    pointAtQueue(pn_link_source(link), address);
    pn_terminus_set_address(pn_link_target(link), address.c_str());
    pn_link_set_snd_settle_mode(link, PN_SND_UNSETTLED);
    pn_link_set_rcv_settle_mode(link, PN_RCV_FIRST);
    pn_link_open(link);
    MQLONG result = attach(link, false, timeoutMs);
    // At least once takes unsettled deliveries: a message a broker sends
    // settled could be gone from it before it is written.
    pn_snd_settle_mode_t granted = pn_link_remote_snd_settle_mode(link);
    if (result == MQRC_NONE && granted != PN_SND_UNSETTLED) {
        result = refuse(MQRC_UNEXPECTED_ERROR,
                        "the broker does not grant unsettled deliveries from address '" + address +
                            "' (its snd-settle-mode is " +
                            (granted == PN_SND_SETTLED ? "settled" : "mixed") +
                            "): a message could be gone from the broker before it is written; "
                            "refused");
    }
    if (result != MQRC_NONE) {
        pn_link_close(link);
        return result;
    }
    receiver->link = link;
    receiver->delivery = nullptr;
    credit(receiver, 1);
    return MQRC_NONE;
}

void Client::credit(Receiver *receiver, int messages)
{
    receiver->flowsAtCredit = flows_.linkFlows();
    receiver->askedAgain = false;
    pn_link_flow(receiver->link, messages);
}

Arrival Client::receive(Receiver *receiver, char *buffer, size_t size, size_t *got,
                        long long deadline)
{
    pn_link_t *link = receiver->link;
    *got = 0;
    Arrival arrival = Arrival::TIMEOUT;
    Run run = runUntil({deadline}, [&] {
        if (receiver->delivery == nullptr)
            receiver->delivery = pn_link_current(link);
        pn_delivery_t *delivery = receiver->delivery;
        if (delivery != nullptr && pn_delivery_settled(delivery) &&
            !pn_delivery_aborted(delivery)) {
            pn_delivery_settle(delivery);
            receiver->delivery = nullptr;
            arrival = Arrival::SETTLED;
            return true;
        }
        if (delivery != nullptr) {
            ssize_t read = pn_link_recv(link, buffer, size);
            if (read > 0) {
                *got = static_cast<size_t>(read);
                arrival = Arrival::BYTES;
                return true;
            }
            if (read == PN_ABORTED) {
                pn_delivery_settle(delivery);
                receiver->delivery = nullptr;
                arrival = Arrival::ABORTED;
                return true;
            }
            if (read == PN_EOS) {
                pn_link_advance(link);
                arrival = Arrival::END;
                return true;
            }
        }
        if (delivery != nullptr)
            receiver->askedAgain = false;
        // RabbitMQ 3.10 answers a credit at once with available 0 both for
        // an empty queue and for one of a single message, whose transfer
        // follows the answer (measured, classic and quorum queues): so it
        // is asked once more, and a second answer of 0 with nothing
        // between says the queue is empty; the transfer of the first, sent
        // a round trip before the broker read the second, is in by then.
        // An answer counts when it still holds credit: not one sent as the
        // last message went.
        if (delivery == nullptr && receiver->endsWhenEmpty &&
            flows_.linkFlows() > receiver->flowsAtCredit && flows_.lastAvailable() == 0 &&
            flows_.lastCredit() > 0) {
            if (receiver->askedAgain) {
                arrival = Arrival::EMPTY;
                return true;
            }
            receiver->askedAgain = true;
            receiver->flowsAtCredit = flows_.linkFlows();
            pn_link_flow(link, 1);
        }
        // The link is gone: nothing more comes on this connection.
        if (linkEnd_.noted()) {
            failure_ = linkEnd_;
            arrival = Arrival::FAILED;
            return true;
        }
        return false;
    });
    if (run == Run::FAILED || arrival == Arrival::FAILED) {
        failed(Stage::OPEN);
        return Arrival::FAILED;
    }
    return arrival;
}

void Client::settle(Receiver *receiver, uint64_t outcome, const char *condition,
                    const std::string &words)
{
    if (receiver->delivery == nullptr)
        return;
    if (condition != nullptr) {
        pn_condition_t *error = pn_disposition_condition(pn_delivery_local(receiver->delivery));
        pn_condition_set_name(error, condition);
        pn_condition_set_description(error, words.c_str());
    }
    pn_delivery_update(receiver->delivery, outcome);
    pn_delivery_settle(receiver->delivery);
    receiver->delivery = nullptr;
}

} // namespace amqp
