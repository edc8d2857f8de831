// Updates by rsync and deletions carried over, in both directions, between a temporary local
// folder and the reference storage service.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include "KoviCore/Storage/StorageErrors.h"
#include "KoviCore/Storage/UnfinishedUpload.h"
#include "KoviCore/Sync/ActionErrors.h"
#include "KoviCore/Sync/StateUpdater.h"
#include "KoviCore/Sync/SyncFunctions.h"
#include "KoviCore/Sync/tests/SpyStorage.h"
#include "KoviCore/Sync/tests/SyncWorld.h"
#include "Tools/StorageServer/tests/DavTestSupport.h"

namespace {

using namespace SyncTesting;
using Sync::Local;
using Sync::Remote;
namespace Actions = Sync::Actions;

// The two instances of each action, named (a template's comma cannot stand in a test macro).
const auto updateUp = &Actions::syncUpdateFile<Local, Remote>;
const auto updateDown = &Actions::syncUpdateFile<Remote, Local>;
const auto updateFolderUp = &Actions::syncUpdateDirectory<Local, Remote>;
const auto updateFolderDown = &Actions::syncUpdateDirectory<Remote, Local>;
const auto deleteUp = &Actions::syncDeleteFile<Local, Remote>;
const auto deleteDown = &Actions::syncDeleteFile<Remote, Local>;
const auto createUp = &Actions::syncCreateFile<Local, Remote>;

using Statuses = std::vector<Sync::SyncActionStatus>;

// A file that passes every call on to the one it wraps, and runs `midway` once the delta it makes
// has given its first bytes: the delta reads its source as it goes, so the source is read in part.
class DeltaMidway : public Sync::Storage::File {
public:
    DeltaMidway(boost::shared_ptr<Sync::Storage::File> inner, std::function<void()> midway)
        : File(inner->GetPath(), inner->GetDesiredAccess(), inner->GetShareMode(), inner->GetCreationDisposition(),
               inner->GetPosixReadOnly(), inner->GetNewModified(), inner->GetExpectedModified())
        , inner_(std::move(inner))
        , midway_(std::move(midway))
    {
    }
    void Reset(std::uint64_t offset) override { inner_->Reset(offset); }
    void SetEof() override { inner_->SetEof(); }
    std::uint64_t Offset() override { return inner_->Offset(); }
    std::uint64_t Filesize() override { return inner_->Filesize(); }
    void Open() override { inner_->Open(); }
    void Close() override { inner_->Close(); }
    std::uint64_t Write(boost::shared_ptr<const InputStream> stream) override { return inner_->Write(stream); }
    boost::shared_ptr<const InputStream> Read(std::uint64_t length) override { return inner_->Read(length); }
    boost::shared_ptr<Sync::Storage> GetStorage() override { return inner_->GetStorage(); }
    boost::shared_ptr<const InputStream> RSyncSignature() override { return inner_->RSyncSignature(); }
    boost::shared_ptr<const InputStream> RSyncDelta(boost::shared_ptr<const InputStream> signature) override
    {
        auto delta = inner_->RSyncDelta(std::move(signature));
        delta->progress.connect([this](std::uint64_t, std::uint64_t) {
            if (midway_)
                std::exchange(midway_, nullptr)();
        });
        return delta;
    }
    void RSyncPatch(boost::shared_ptr<const InputStream> delta) override { inner_->RSyncPatch(delta); }
    std::optional<std::uint64_t> PatchedSize() override { return inner_->PatchedSize(); }
    Sync::Storage::FileProps GetFileProps() override { return inner_->GetFileProps(); }

private:
    boost::shared_ptr<Sync::Storage::File> inner_;
    std::function<void()> midway_;
};

struct SyncUpdateTest : ::testing::Test, SyncWorld {
    // The action records' callback of an update that falls back to a create: once the create has
    // begun sending, the updater reads the server's entry at `path`, another client's move of the
    // File's server file there, which the File follows.
    Sync::Actions::ProgressCallback readingOnceTheCreateSends(Sync::StateUpdater<Remote>& updater,
                                                              const std::string& path, bool& read)
    {
        return [this, &updater, path, &read](const Sync::Actions::ProgressData& record) {
            if (!read && record.type == Sync::ACTION_TYPE_CREATE && record.workStarted) {
                read = true;
                updater.updatePath(SyncWorld::storagePath(path), Sync::UpdateEntry);
                EXPECT_EQ(record.file->remotePath(), SyncWorld::storagePath(path));
            }
            recorder.callback()(record);
        };
    }
    // The same content on both sides, in step.
    File::Ptr both(const std::string& path, const std::string& content, std::int64_t seconds)
    {
        writeLocal(path, content, at(seconds));
        writeRemote(path, content, at(seconds));
        return inStep(path);
    }
    // A file in step whose server copy another client then wrote with `theirs`, read so.
    File::Ptr writtenOnTheServer(const std::string& path, const std::string& theirs)
    {
        const File::Ptr file = both(path, "the shared content", 10);
        rewriteRemote(path, theirs, at(20));
        file->remote()->setContent(at(20), theirs.size());
        return file;
    }
    // A change in the middle of a large file.
    static std::string changed(std::string content)
    {
        for (std::size_t i = 0; i < 100; ++i)
            content[content.size() / 2 + i] ^= 0x5a;
        return content;
    }
    // Sends the user's change of the file up as a patch whose reply the server holds up 1.5 s,
    // and returns the upload's thread once the patch has landed there (`landed`), or has not
    // within 10 s. The thread can be interrupted, as a stop of the engine does.
    boost::thread uploadWithHeldReply(const File::Ptr& file, const std::string& name, const std::string& edited,
                                    Recorder& uploads, bool& landed)
    {
        writeLocal(name, edited, at(20));
        file->local()->setContent(at(20), edited.size());
        auto rule = StorageServer::Testing::faultOn(StorageServer::FaultKind::Delay, "FILEPATCH", "/" + name);
        rule.delay = std::chrono::milliseconds(1500);
        server.server().faults().add(rule);
        boost::thread upload([&uploads, file] { updateUp(file, false, uploads.callback()); });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (readFile(remoteFile(name)) != edited && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        landed = readFile(remoteFile(name)) == edited;
        return upload;
    }
    Recorder recorder;
};

TEST_F(SyncUpdateTest, UploadSendsOnlyTheChangeOfALargeFile)
{
    const std::string content = randomBytes(8 << 20, 10);
    const File::Ptr file = both("big.bin", content, 100);
    const std::string edited = changed(content);
    writeLocal("big.bin", edited, at(200));
    file->local()->setModified(at(200));
    ASSERT_EQ(file->modifySyncState(), Sync::LOCAL_TO_REMOTE);

    relay.resetCounts();
    updateUp(file, false, recorder.callback());
    EXPECT_EQ(readFile(remoteFile("big.bin")), edited);
    EXPECT_EQ(remote->GetFileProps(SyncWorld::storagePath("big.bin")).getModified(), at(200));
    EXPECT_EQ(file->remote()->modified(), at(200));
    EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
    EXPECT_LT(relay.sent(), content.size() / 20) << "the delta, not the file";
    EXPECT_LT(relay.received(), content.size() / 20) << "the signature, not the file";
    EXPECT_EQ(recorder.steps().front(), Sync::ACTION_STATUS_STARTED);
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(recorder.last().type, Sync::ACTION_TYPE_UPDATE);
    EXPECT_TRUE(recorder.last().workStarted);
}

// A source that grows after its State was read and before the delta reads it (its writer still
// at work, within the same second): the destination holds what the delta carried, and the File
// must record that size. With the State's older size the record contradicted the destination's
// copy, and once the source was read again the engine took its own copy for another's change.
TEST_F(SyncUpdateTest, ASourceThatGrowsBeforeTheDeltaReadsItIsRecordedAsTheDestinationHoldsIt)
{
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        const std::string path = upload ? "up.bin" : "down.bin";
        const std::string content = randomBytes(300000, 12);
        const File::Ptr file = both(path, content, 100);
        const std::string first = content + randomBytes(1000, 13);
        const std::string grown = first + randomBytes(20000, 14);
        const auto write = [&](const std::string& data) {
            if (upload)
                writeLocal(path, data, at(200));
            else
                rewriteRemote(path, data, at(200));
        };
        write(first);
        const File::StatePtr source = upload ? file->local() : file->remote();
        source->setContent(at(200), first.size());
        ASSERT_EQ(file->modifySyncState(), upload ? Sync::LOCAL_TO_REMOTE : Sync::REMOTE_TO_LOCAL);

        bool wrote = false;
        (upload ? updateUp : updateDown)(file, false, [&](const Sync::Actions::ProgressData& record) {
            if (!wrote && record.status == Sync::ACTION_STATUS_STARTED) {
                wrote = true;
                write(grown);
            }
        });
        ASSERT_TRUE(wrote);
        const File::StatePtr destination = upload ? file->remote() : file->local();
        EXPECT_EQ(readFile(upload ? remoteFile(path) : localFile(path)), grown);
        EXPECT_EQ(destination->size(), grown.size());
        EXPECT_EQ(destination->modified(), at(200));
        EXPECT_FALSE(file->conflict());

        // The source read again: both sides hold the same, nothing is left to carry.
        if (upload)
            Sync::StateUpdater<Local>::New(list, &Sync::onLocalEntryGone)
                ->updatePath(SyncWorld::storagePath(path), Sync::UpdateEntry);
        else
            Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone)
                ->updatePath(SyncWorld::storagePath(path), Sync::UpdateEntry);
        EXPECT_EQ(source->size(), grown.size());
        EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
        EXPECT_FALSE(file->conflict());
    }
}

// Another client writes the server's file again within the second of the version the File
// records, and no reading tells the File (the journal not read): only the size differs. The
// download brings that content, and the File records the server's file as the patch read it, in
// step. Left with the older size, the File took the server's file for a change still to bring
// down: the download came again on every pass, and a deletion of the copy by the user meanwhile
// read as one of an older content, which the download then brought back.
TEST_F(SyncUpdateTest, AServerFileRewrittenWithinItsSecondUnreadIsRecordedAsTheDownloadReadIt)
{
    const File::Ptr file = both("a2.txt", randomBytes(30000, 31), 100);
    const std::string first = randomBytes(67408, 32);
    rewriteRemote("a2.txt", first, at(200));
    file->remote()->setContent(at(200), first.size());
    const std::string again = randomBytes(74, 33);
    rewriteRemote("a2.txt", again, at(200));

    updateDown(file, false, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_TRUE(readFile(localFile("a2.txt")) == again);
    EXPECT_EQ(file->local()->size(), again.size());
    EXPECT_EQ(file->remote()->size(), again.size());
    EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
}

// Another writer changes the destination right after the patch, within the same second (the
// patch's reply held up on its way gives it time): only the size tells. Taken for the engine's
// own copy, that content was carried neither way, and the two sides stayed apart for good. The
// source tells the two apart also when it was moved meanwhile (its folder renamed by the user,
// another client's rename): it is looked at where its State stands then. Where the engine has not
// read the move yet, what the patch put in place tells: the source as the delta read it, or the
// size the local file counted as it wrote.
TEST_F(SyncUpdateTest, AWriteOverTheDestinationRightAfterThePatchIsTheDestinationsChange)
{
    for (const bool upload : {true, false}) {
        // The source stays; is moved, its State following; is moved unseen (the engine has not read
        // the move yet, and the source tells nothing where the State still stands).
        for (const int sourceMoved : {0, 1, 2}) {
            static const char* const moves[] = {"", ", the source moved", ", the source moved unseen"};
            SCOPED_TRACE(std::string(upload ? "upload" : "download") + moves[sourceMoved]);
            const auto spy = boost::make_shared<SpyStorage>(upload ? boost::shared_ptr<Sync::Storage>(remote)
                                                                   : boost::shared_ptr<Sync::Storage>(local));
            list = upload ? FileList::New(local, spy) : FileList::New(spy, remote);
            const std::string path = std::string(upload ? "up" : "down") + "-" + std::to_string(sourceMoved) + ".txt";
            const std::string movedTo = "renamed-" + path;
            const File::Ptr file = both(path, "original", 100);
            const std::string mine = "the new content";
            const std::string theirs = "another writer's longer content";
            if (upload)
                writeLocal(path, mine, at(200));
            else
                rewriteRemote(path, mine, at(200));
            const File::StatePtr source = upload ? file->local() : file->remote();
            const File::StatePtr destination = upload ? file->remote() : file->local();
            source->setContent(at(200), mine.size());
            const fs::path copy = upload ? remoteFile(path) : localFile(path);
            bool wrote = false;
            spy->beforeRead = [&](const std::string& kind, const UnixPath& where) {
                if (wrote || kind != "entry" || !(where == SyncWorld::storagePath(path)) || readFile(copy) != mine)
                    return;
                wrote = true;
                if (upload)
                    rewriteRemote(path, theirs, at(200));
                else
                    writeLocal(path, theirs, at(200));
                if (sourceMoved) {
                    fs::rename(upload ? localFile(path) : remoteFile(path),
                               upload ? localFile(movedTo) : remoteFile(movedTo));
                    if (sourceMoved == 1)
                        source->path(SyncWorld::storagePath(movedTo), Timestamp::now());
                }
            };

            (upload ? updateUp : updateDown)(file, false, recorder.callback());
            spy->beforeRead = nullptr;
            ASSERT_TRUE(wrote);
            EXPECT_EQ(readFile(copy), theirs);
            EXPECT_EQ(destination->size(), theirs.size());
            EXPECT_EQ(destination->modified(), at(200));
            EXPECT_FALSE(file->conflict());
            EXPECT_EQ(file->modifySyncState(), upload ? Sync::REMOTE_TO_LOCAL : Sync::LOCAL_TO_REMOTE)
                << "the other writer's content travels";
        }
    }
}

// The user writes the local file again while the upload's delta reads it, within the second of
// the version the upload began with: the delta is made of the older bytes up to there and of the
// newer ones after. Sent, it put a file on the server that was neither version, with the newer
// one's time and size, which both sides then took for the user's content, in step for good. A
// source that changed while its delta was read sends nothing: the update fails, and the next one
// carries the newer content whole.
TEST_F(SyncUpdateTest, ASourceWrittenWhileItsDeltaIsReadIsNotPatched)
{
    const auto spy = boost::make_shared<SpyStorage>(local);
    list = FileList::New(spy, remote);
    const std::string original = randomBytes(200000, 15);
    const File::Ptr file = both("t.txt", original, 100);
    const std::string first = randomBytes(200000, 16), second = randomBytes(150000, 17);
    writeLocal("t.txt", first, at(200));
    file->local()->setContent(at(200), first.size());
    bool wrote = false;
    spy->wrapOpened = [&](boost::shared_ptr<Sync::Storage::File> opened) -> boost::shared_ptr<Sync::Storage::File> {
        if (!(opened->GetPath() == SyncWorld::storagePath("t.txt")))
            return opened;
        return boost::make_shared<DeltaMidway>(opened, [&] {
            wrote = true;
            // In place, as an editor that rewrites the file does.
            std::ofstream(localFile("t.txt"), std::ios::binary | std::ios::trunc) << second;
            local->SetFileTimes(SyncWorld::storagePath("t.txt"), at(200), at(200));
        });
    };

    EXPECT_THROW(updateUp(file, false, recorder.callback()), Sync::EStorage::InvalidState);
    spy->wrapOpened = nullptr;
    ASSERT_TRUE(wrote);
    EXPECT_TRUE(readFile(remoteFile("t.txt")) == original) << "nothing of the two went up";

    // (Past the failure's wait.)
    file->resetFailures();
    file->local()->setContent(at(200), second.size());
    updateUp(file, false, recorder.callback());
    EXPECT_TRUE(readFile(remoteFile("t.txt")) == second);
    EXPECT_EQ(file->remote()->size(), second.size());
}

// Another client writes the server's file again, within the second of the version there, after
// the upload read that version's signature and before its patch arrives. The service's
// precondition, in whole seconds, let the patch through, and the server applied a delta made
// against the older bytes to the newer ones: a file that was neither version, with the local
// file's time and size, which neither side ever saw as a change. The server's newer content stays,
// as the server's change, and the File is in conflict.
TEST_F(SyncUpdateTest, AServerFileWrittenAgainAfterItsSignatureIsNotPatched)
{
    const auto spy = boost::make_shared<SpyStorage>(local);
    list = FileList::New(spy, remote);
    const std::string original = randomBytes(20000, 13);
    const File::Ptr file = both("p.txt", original, 100);
    const std::string mine = changed(original);
    writeLocal("p.txt", mine, at(200));
    file->local()->setContent(at(200), mine.size());
    const std::string theirs = randomBytes(30000, 14);
    bool wrote = false;
    spy->beforeRead = [&](const std::string& kind, const UnixPath& where) {
        if (wrote || kind != "entry" || !(where == SyncWorld::storagePath("p.txt")))
            return;
        // The delta's look at its source: the signature has been read.
        wrote = true;
        rewriteRemote("p.txt", theirs, at(100));
    };

    EXPECT_THROW(updateUp(file, false, recorder.callback()), Sync::EActions::ModifiedConflict);
    spy->beforeRead = nullptr;
    ASSERT_TRUE(wrote);
    EXPECT_TRUE(readFile(remoteFile("p.txt")) == theirs) << "no blend of the two";
    EXPECT_TRUE(readFile(localFile("p.txt")) == mine);
    EXPECT_EQ(file->remote()->size(), theirs.size());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_CONFLICT);
}

// Another client deletes the server's file and makes its name again while the user's change goes
// up, before the update's first look at the server (nothing read yet) or after it had read the
// signature (the reading made at that moment, as the journal tells it). The entry at the name is
// another file: the update fails without taking its content for a change of the File's own, whose
// deletion is then refused for the user's change, and the user's copy meets the new file as the
// same name made on both sides: one File in conflict, both contents kept. Noted as the File's
// change, the new file's content stood on the State the reading had taken away, and the two Files
// refused each other the name for good, neither in conflict.
TEST_F(SyncUpdateTest, AServerFileDeletedAndMadeAgainAsTheUpdateRunsMeetsTheUsersChangeAsANewFile)
{
    const auto spy = boost::make_shared<SpyStorage>(local);
    list = FileList::New(spy, remote);
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    for (const bool afterSignature : {false, true}) {
        SCOPED_TRACE(afterSignature ? "after the signature, read" : "before the update, not read");
        const std::string name = afterSignature ? "c3.txt" : "c4.txt";
        const UnixPath place = SyncWorld::storagePath(name);
        const File::Ptr file = both(name, randomBytes(20000, 17), 100);
        const std::string mine = changed(randomBytes(20000, 17));
        writeLocal(name, mine, at(200));
        file->local()->setContent(at(200), mine.size());
        const std::string theirs = randomBytes(2224, 18);
        const auto madeAgain = [&] {
            others->DeleteFileObject(place, Timestamp());
            writeRemote(name, theirs, at(150));
        };
        bool made = false;
        if (afterSignature) {
            spy->beforeRead = [&](const std::string& kind, const UnixPath& where) {
                if (made || kind != "entry" || !(where == place))
                    return;
                made = true;
                madeAgain();
                updater->updatePath(place, Sync::UpdateEntry);
            };
        } else {
            madeAgain();
            made = true;
        }

        EXPECT_THROW(updateUp(file, false, recorder.callback()), Sync::EStorage::InvalidState);
        spy->beforeRead = nullptr;
        ASSERT_TRUE(made);
        EXPECT_NE(file->remote()->size(), theirs.size()) << "the new file's content is not the File's";
        EXPECT_FALSE(file->conflict());
        EXPECT_TRUE(readFile(remoteFile(name)) == theirs);

        if (!afterSignature)
            updater->updatePath(place, Sync::UpdateEntry);
        file->resetFailures();
        deleteDown(file, recorder.callback());
        EXPECT_TRUE(readFile(localFile(name)) == mine);
        EXPECT_THROW(createUp(file, false, recorder.callback()), Sync::EActions::BothConflict);
        const auto localState = list->findState<Local>(place);
        const auto remoteState = list->findState<Remote>(place);
        ASSERT_TRUE(localState && remoteState);
        EXPECT_EQ(localState->file(), remoteState->file()) << "one File at the name";
        EXPECT_TRUE(localState->file()->conflict());
        EXPECT_TRUE(readFile(localFile(name)) == mine);
        EXPECT_TRUE(readFile(remoteFile(name)) == theirs);
    }
}

// Another client writes the server's file within the second of its version while the patch's body
// is on its way, after every look before it: the service's precondition (whole seconds) lets the
// patch through, onto bytes its delta was not made for. The server must end with the user's
// content, not a blend of the two that passes for it with its time and size.
TEST_F(SyncUpdateTest, AServerFileWrittenAgainWhileThePatchArrivesEndsWithTheSource)
{
    const std::string original = randomBytes(200000, 15);
    const File::Ptr file = both("q.txt", original, 100);
    const std::string mine = changed(original);
    writeLocal("q.txt", mine, at(200));
    file->local()->setContent(at(200), mine.size());
    const std::string theirs = randomBytes(300000, 16);
    bool wrote = false;
    const auto callback = [&](const Sync::Actions::ProgressData& record) {
        recorder.records.push_back(record);
        if (!wrote && record.done > 0) {
            wrote = true;
            rewriteRemote("q.txt", theirs, at(100));
        }
    };

    updateUp(file, false, callback);
    ASSERT_TRUE(wrote);
    EXPECT_TRUE(readFile(remoteFile("q.txt")) == mine) << "the user's content, no blend";
    EXPECT_TRUE(readFile(localFile("q.txt")) == mine);
    EXPECT_EQ(file->remote()->modified(), at(200));
    EXPECT_EQ(file->remote()->size(), mine.size());
    EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
}

// Another client writes the server's file in a later second once the patch has landed, and the
// engine reads that write while the update's reply is still on its way; the look after the patch
// then fails (a stalled reply). The update records the patch's result, yet the reading of the
// other client's write stays a change of the server's, which comes down.
TEST_F(SyncUpdateTest, AServerWriteReadWhileTheLookAfterThePatchFailsStaysAChange)
{
    const auto spy = boost::make_shared<SpyStorage>(remote);
    list = FileList::New(local, spy);
    const File::Ptr file = both("d3.txt", "the shared content", 100);
    const std::string mine = "the user's longer content";
    writeLocal("d3.txt", mine, at(200));
    file->local()->setContent(at(200), mine.size());
    const std::string theirs = "another client's write, longer still";
    bool patched = false, wrote = false;
    const auto callback = [&](const Sync::Actions::ProgressData& record) {
        recorder.records.push_back(record);
        patched = patched || (record.total > 0 && record.done == record.total);
    };
    spy->beforeRead = [&](const std::string& kind, const UnixPath& path) {
        if (!patched || wrote || kind != "entry" || !(path == SyncWorld::storagePath("d3.txt")))
            return;
        wrote = true;
        rewriteRemote("d3.txt", theirs, at(300));
        file->remote()->setContent(at(300), theirs.size());
        throw std::runtime_error("a stalled reply");
    };

    updateUp(file, false, callback);
    spy->beforeRead = nullptr;
    ASSERT_TRUE(wrote);
    EXPECT_EQ(file->remote()->modified(), at(300));
    EXPECT_EQ(file->remote()->size(), theirs.size());
    EXPECT_EQ(file->modifySyncState(), Sync::REMOTE_TO_LOCAL) << "the other client's write comes down";
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
}

// The user writes the local file again, in a later second and to another size, after the upload
// opened it and before the delta reads it (here while the server copy is checked): the patch
// stamps the user's new bytes with the older time. Taken for another writer's change, the server
// copy read as changed as well as the local file, and a deletion from another client then met a
// local copy kept as changed after it, which came back. The server holds the user's bytes: the
// later time is the local side's change alone, which the next pass carries up. So too where the
// user renamed the file as well (the look at the source before the delta finds nothing at the old
// name, and the source is looked at where the watcher took its State): taken for another writer's
// change there, the server copy stood as one, and the user's deletion of the file was refused for
// it, the file brought back down.
TEST_F(SyncUpdateTest, ASourceWrittenInALaterSecondBeforeTheDeltaReadsItIsTheSourcesChangeAlone)
{
    const auto spy = boost::make_shared<SpyStorage>(remote);
    list = FileList::New(local, spy);
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "and renamed" : "in place");
        const std::string name = renamed ? "r.txt" : "w.txt";
        const std::string at2 = renamed ? "r2.txt" : name;
        const File::Ptr file = both(name, "original", 100);
        writeLocal(name, "the first edit", at(200));
        file->local()->setContent(at(200), 14);
        ASSERT_EQ(file->modifySyncState(), Sync::LOCAL_TO_REMOTE);
        const std::string again = "the user's second edit, a longer one";
        bool wrote = false;
        spy->beforeRead = [&](const std::string& kind, const UnixPath& where) {
            if (wrote || kind != "entry" || !(where == SyncWorld::storagePath(name)))
                return;
            wrote = true;
            writeLocal(name, again, at(300));
            if (renamed) {
                // What the watcher does with the rename: the State moves along.
                fs::rename(localFile(name), localFile(at2));
                file->local()->path(SyncWorld::storagePath(at2), Timestamp::now());
            }
        };

        updateUp(file, false, recorder.callback());
        spy->beforeRead = nullptr;
        ASSERT_TRUE(wrote);
        EXPECT_EQ(readFile(remoteFile(name)), again);
        EXPECT_EQ(file->remote()->size(), again.size());
        EXPECT_FALSE(file->remote()->isModified()) << "the engine's own copy taken for another writer's";
        EXPECT_FALSE(file->conflict());
        EXPECT_EQ(file->modifySyncState(), Sync::LOCAL_TO_REMOTE) << "the server holds the engine's own copy";

        // The next pass reads the local file's later time and carries it up.
        Sync::StateUpdater<Local>::New(list, &Sync::onLocalEntryGone)
            ->updatePath(SyncWorld::storagePath(at2), Sync::UpdateEntry);
        ASSERT_EQ(file->modifySyncState(), Sync::LOCAL_TO_REMOTE);
        updateUp(file, false, recorder.callback());
        EXPECT_EQ(readFile(remoteFile(name)), again);
        EXPECT_EQ(remote->GetFileProps(SyncWorld::storagePath(name)).getModified(), at(300));
        EXPECT_EQ(file->remote()->modified(), at(300));
        EXPECT_EQ(file->local()->modified(), at(300));
        EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
        EXPECT_FALSE(file->conflict());
    }
}

TEST_F(SyncUpdateTest, DownloadPatchesTheLocalCopy)
{
    const std::string content = randomBytes(8 << 20, 11);
    const File::Ptr file = both("big.bin", content, 100);
    const std::string edited = changed(content);
    rewriteRemote("big.bin", edited, at(300));
    file->remote()->setModified(at(300));
    file->remote()->setSize(edited.size());

    relay.resetCounts();
    updateDown(file, false, recorder.callback());
    EXPECT_EQ(readFile(localFile("big.bin")), edited);
    EXPECT_EQ(local->GetFileProps(SyncWorld::storagePath("big.bin")).getModified(), at(300));
    EXPECT_EQ(file->local()->modified(), at(300));
    EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
    EXPECT_LT(relay.received(), content.size() / 20);
    EXPECT_LT(relay.sent(), content.size() / 20);
}

TEST_F(SyncUpdateTest, ADownloadOfAFileNotInTheCacheOnlyRefreshesTheList)
{
    writeRemote("r.txt", "v1", at(10));
    const File::Ptr file = found<Remote>("r.txt");
    Actions::syncCreateFile<Remote, Local>(file, false, recorder.callback());
    ASSERT_FALSE(fs::exists(localFile("r.txt")));
    file->remote()->setModified(at(20));
    file->remote()->setSize(5);

    recorder.records.clear();
    updateDown(file, false, recorder.callback());
    EXPECT_FALSE(fs::exists(localFile("r.txt")));
    EXPECT_EQ(file->local()->modified(), at(20));
    EXPECT_EQ(file->local()->size(), 5u);
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_FALSE(recorder.last().workStarted);
}

// A copy the cache keeps that the user deleted before the local side was read again: the update
// must not record the server's newer content as the local side's, for the deletion read next
// would then delete that newer content on the server, which the user never had.
TEST_F(SyncUpdateTest, AMissingCopyTheCacheKeepsIsCreatedAnewNotRecordedAsThere)
{
    const File::Ptr file = both("w.txt", "one", 10);
    file->local()->setWantsCached(true);
    fs::remove(localFile("w.txt"));
    rewriteRemote("w.txt", "two!", at(20));
    file->remote()->setContent(at(20), 4);

    updateDown(file, false, recorder.callback());
    ASSERT_TRUE(fs::exists(localFile("w.txt")));
    EXPECT_EQ(readFile(localFile("w.txt")), "two!");
    EXPECT_EQ(file->local()->modified(), at(20));
    EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
}

TEST_F(SyncUpdateTest, ConflictsAndNothingToDo)
{
    const File::Ptr file = both("c.txt", "same", 10);
    writeLocal("c.txt", "local edit", at(20));
    file->local()->setModified(at(20));
    file->local()->setSize(10);
    file->remote()->setModified(at(30));
    ASSERT_EQ(file->modifySyncState(), Sync::CONFLICT);

    EXPECT_THROW(updateUp(file, false, recorder.callback()), Sync::EActions::ModifiedConflict);
    EXPECT_THROW(updateDown(file, false, recorder.callback()), Sync::EActions::ModifiedConflict);
    EXPECT_EQ(recorder.statuses(), (Statuses{Sync::ACTION_STATUS_CONFLICT, Sync::ACTION_STATUS_CONFLICT}));
    EXPECT_EQ(file->failureCount(), 0u);
    EXPECT_EQ(readFile(remoteFile("c.txt")), "same");
    EXPECT_EQ(readFile(localFile("c.txt")), "local edit");

    // Only the destination modified: no event.
    recorder.records.clear();
    ASSERT_TRUE(file->resolveModifiedConflict(Sync::RESOLVE_REMOTE));
    updateUp(file, false, recorder.callback());
    EXPECT_TRUE(recorder.records.empty());
}

// The copy to be replaced changed in a way its storage's time check lets pass (here: an older
// time and another size, as a restore from a backup leaves it): it is not overwritten, the
// change is recorded and shown as a conflict.
TEST_F(SyncUpdateTest, AnUnknownChangeOfTheDestinationIsAConflictNotATarget)
{
    for (const bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        const std::string path = upload ? "up.txt" : "down.txt";
        const File::Ptr file = both(path, "original", 100);
        if (upload) {
            writeLocal(path, "my new text", at(200));
            file->local()->setModified(at(200));
            file->local()->setSize(11);
            // Another client puts back an older version, with its older time.
            rewriteRemote(path, "restored older version", at(50));
        } else {
            file->remote()->setModified(at(200));
            writeLocal(path, "restored older version", at(50));
        }
        recorder.records.clear();
        EXPECT_THROW((upload ? updateUp : updateDown)(file, false, recorder.callback()),
                     Sync::EActions::ModifiedConflict);
        EXPECT_EQ(readFile(upload ? remoteFile(path) : localFile(path)), "restored older version");
        EXPECT_EQ(file->modifySyncState(), Sync::CONFLICT);
        EXPECT_EQ((upload ? file->remote() : file->local())->modified(), at(50));
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_CONFLICT);
        EXPECT_EQ(file->failureCount(), 0u);
    }
}

TEST_F(SyncUpdateTest, AVanishedDestinationIsCreatedAnew)
{
    const File::Ptr file = both("v.txt", "one", 10);
    fs::remove(localFile("v.txt"));
    rewriteRemote("v.txt", "two!", at(20));
    file->remote()->setModified(at(20));
    file->remote()->setSize(4);
    file->local()->setWantsCached(true);

    // Forced (the local copy is missing, so the download would otherwise only refresh the list).
    updateDown(file, true, recorder.callback());
    EXPECT_EQ(readFile(localFile("v.txt")), "two!");
    // The update stopped after STARTED; a create reported the rest.
    ASSERT_GE(recorder.records.size(), 2u);
    EXPECT_EQ(recorder.records[0].type, Sync::ACTION_TYPE_UPDATE);
    EXPECT_EQ(recorder.records[0].status, Sync::ACTION_STATUS_STARTED);
    for (std::size_t i = 2; i < recorder.records.size(); ++i)
        EXPECT_EQ(recorder.records[i].type, Sync::ACTION_TYPE_CREATE);
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(file->failureCount(), 0u);
}

// Another client renames the server file while the user writes it: the upload finds the server
// file gone and creates the user's content anew under the local name, and that create is cut. The
// copy it left must stay the File's own when the engine then reads the rename (which moves the
// renamed file's State), or nothing would ever finish or remove it; the renamed file comes down
// as a file of its own, and a later attempt finishes the copy. The user may also have renamed the
// file in letter case only: the copy then stands at the server's name of the File's record, which
// the server finds in any letter case.
TEST_F(SyncUpdateTest, ACutCreateAfterTheServerFileWasRenamedKeepsItsCopyOnRecord)
{
    Platform::FakeTickClock ticks(1000);
    for (const bool caseRenamed : {false, true}) {
        SCOPED_TRACE(caseRenamed ? "the user renamed the file in letter case" : "the user kept the name");
        const std::string n = caseRenamed ? "1" : "0";
        const std::string old = "e" + n + ".txt", mine = caseRenamed ? "E" + n + ".txt" : old;
        const std::string theirs = "d" + n + ".txt";
        const File::Ptr file = both(old, "the shared content", 10);
        if (caseRenamed) {
            fs::rename(localFile(old), localFile(mine));
            file->local()->path(SyncWorld::storagePath(mine), Timestamp::now());
            file->local()->setMoved(at(15));
        }
        const std::string content = randomBytes(4 << 20, 21);
        writeLocal(mine, content, at(20));
        file->local()->setContent(at(20), content.size());
        others->MoveFileObject(SyncWorld::storagePath(old), SyncWorld::storagePath(theirs), false, {}, {});

        recorder.records.clear();
        relay.cutNextUploadAfter(1 << 20);
        EXPECT_ANY_THROW(updateUp(file, false, recorder.callback()));
        // The service finishes with the cut request on its own time, which a loaded machine
        // stretches well past any pause in its writing: the attempt below must not meet the copy
        // while that request still writes it and then cuts it back to what it received.
        ASSERT_TRUE(awaitServiceDone());
        std::error_code noCopy;
        const std::uintmax_t copied = fs::file_size(remoteFile(mine), noCopy);
        ASSERT_TRUE(!noCopy && copied > 0) << "the cut create left its copy";
        // The rename, as the journal reports it.
        Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone)
            ->updatePath(SyncWorld::storagePath(theirs), Sync::UpdateEntry);
        const auto copy = list->findState<Remote>(SyncWorld::storagePath(mine));
        ASSERT_TRUE(copy) << "the copy is on record";
        EXPECT_EQ(copy->file(), file);
        EXPECT_TRUE(Sync::isOwnUnfinishedUpload(copy));
        const auto renamed = list->findState<Remote>(SyncWorld::storagePath(theirs));
        ASSERT_TRUE(renamed);
        EXPECT_NE(renamed->file(), file);
        EXPECT_TRUE(renamed->exists());

        ticks.advance(5001);
        journalReadSinceTheCut(file);
        Sync::Actions::syncCreateFile<Local, Remote>(file, false, recorder.callback());
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_TRUE(readFile(remoteFile(mine)) == content);
        EXPECT_EQ(readFile(remoteFile(theirs)), "the shared content");
        EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
    }
}

// The same rename, read while the create of the user's content runs: the journal's move takes the
// remote State along to the renamed file. The create's new file is the File's then, and the renamed
// file stays known as a file of its own, which comes down; taken along to the new file, it was
// left on the server to nobody, its move already read.
TEST_F(SyncUpdateTest, ARenameReadWhileTheCreateAfterItRunsLeavesTheRenamedFileKnown)
{
    const File::Ptr file = both("data1.txt", "the shared content", 10);
    const std::wstring renamedId = file->id();
    const std::string mine = "the content the user wrote";
    writeLocal("data1.txt", mine, at(20));
    file->local()->setContent(at(20), mine.size());
    others->MoveFileObject(SyncWorld::storagePath("data1.txt"), SyncWorld::storagePath("c0.txt"), false, {}, {});
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);

    bool renameRead = false;
    updateUp(file, false, readingOnceTheCreateSends(*updater, "c0.txt", renameRead));
    ASSERT_TRUE(renameRead);
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(readFile(remoteFile("data1.txt")), mine);
    EXPECT_EQ(readFile(remoteFile("c0.txt")), "the shared content");
    EXPECT_EQ(file->id(), remote->GetFileProps(SyncWorld::storagePath("data1.txt")).id);
    EXPECT_EQ(file->remotePath(), SyncWorld::storagePath("data1.txt"));
    EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
    const auto renamed = list->findState<Remote>(SyncWorld::storagePath("c0.txt"));
    ASSERT_TRUE(renamed) << "the renamed file is known";
    EXPECT_NE(renamed->file(), file);
    EXPECT_EQ(renamed->file()->id(), renamedId);
    EXPECT_TRUE(renamed->exists());
    EXPECT_EQ(renamed->size(), 18u);
    EXPECT_FALSE(renamed->other()->exists());
    EXPECT_EQ(list->findId(renamedId), renamed->file());
}

// The same move read while the create runs, and the create then fails with nothing made (the
// server refused it, the reply lost). The remote State stands with the moved file, where the
// reading found it: the File's own server file, which no later reading will tell of again. Taken
// back to the create's name to record a copy that is not there, the State gave that file up, and
// it stayed on the server to no File for good. The user's change then goes to the moved file.
TEST_F(SyncUpdateTest, AMoveReadWhileTheCreateAfterItRunsIsKeptWhenTheCreateFails)
{
    const File::Ptr file = both("b3.txt", randomBytes(329784, 71), 10);
    const std::wstring id = file->id();
    const std::string mine = randomBytes(207868, 72);
    writeLocal("b3.txt", mine, at(20));
    file->local()->setContent(at(20), mine.size());
    others->MoveFileObject(SyncWorld::storagePath("b3.txt"), SyncWorld::storagePath("f2.txt"), false, {}, {});
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    auto refuse = StorageServer::Testing::faultOn(StorageServer::FaultKind::Status, "PUT", "/b3.txt");
    refuse.status = 423;
    server.server().faults().add(refuse);

    bool moveRead = false;
    EXPECT_ANY_THROW(updateUp(file, false, readingOnceTheCreateSends(*updater, "f2.txt", moveRead)));
    ASSERT_TRUE(moveRead);
    EXPECT_FALSE(fs::exists(remoteFile("b3.txt")));
    EXPECT_EQ(file->remotePath(), SyncWorld::storagePath("f2.txt"));
    EXPECT_EQ(file->id(), id);

    file->resetFailures();
    Actions::syncMoveFile<Remote, Local>(file, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    updateUp(file, false, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(readFile(localFile("f2.txt")), mine);
    EXPECT_EQ(readFile(remoteFile("f2.txt")), mine);
    EXPECT_FALSE(fs::exists(localFile("b3.txt")));
    EXPECT_FALSE(fs::exists(remoteFile("b3.txt")));
    EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
    EXPECT_EQ(file->pathSyncState(), Sync::UP_TO_DATE);
}

// The same move read while the create runs, and a stop ends the create while its body arrives:
// the server keeps what arrived, a copy without times at the create's name, which no look after
// the stop tells of. The State records that copy as the File's own unfinished upload, for a later
// attempt to resume or remove; kept with the moved file, it left the copy on the server to no
// File for good.
TEST_F(SyncUpdateTest, AMoveReadWhileTheCreateAfterItRunsLeavesAStoppedCopyRecorded)
{
    const File::Ptr file = both("c0.txt", randomBytes(3000, 73), 10);
    const std::string mine = randomBytes(3000000, 74);
    writeLocal("c0.txt", mine, at(20));
    file->local()->setContent(at(20), mine.size());
    others->MoveFileObject(SyncWorld::storagePath("c0.txt"), SyncWorld::storagePath("e3.txt"), false, {}, {});
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);

    bool moveRead = false;
    std::atomic<bool> halfway{false};
    const auto reading = readingOnceTheCreateSends(*updater, "e3.txt", moveRead);
    boost::thread worker([&] {
        try {
            updateUp(file, false, [&](const Sync::Actions::ProgressData& record) {
                reading(record);
                // The body stops arriving halfway, until the stop.
                if (record.type == Sync::ACTION_TYPE_CREATE && record.done >= mine.size() / 2 && !halfway) {
                    halfway = true;
                    for (int i = 0; i < 3000; ++i) {
                        boost::this_thread::interruption_point();
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                }
            });
        } catch (...) {
        }
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!halfway && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    worker.interrupt();
    worker.join();
    ASSERT_TRUE(moveRead);
    ASSERT_TRUE(halfway);
    EXPECT_EQ(file->remotePath(), SyncWorld::storagePath("c0.txt"));
    EXPECT_TRUE(Sync::holdsOwnUnfinishedUpload(file->remote()));
}

// A download's patch puts the server's content in place in one exchange, and puts the user's copy
// back at once where the user writes it meanwhile: the watcher may read the name in that moment
// and find the server's content there. Taken for the local copy's, it made the File read in step,
// and the user's write, read next, went up over the server's change, which was then nowhere. The
// reading leaves that content to the download, which records it once it has landed, and the
// user's write meets the server's change as a conflict.
TEST_F(SyncUpdateTest, TheServersContentReadWhileItsDownloadPutsItInPlaceIsLeftToTheDownload)
{
    const std::string theirs = "another client's new content";
    const File::Ptr file = writtenOnTheServer("data2.txt", theirs);
    const auto reader = Sync::StateUpdater<Local>::New(list, &Sync::onLocalEntryGone);

    // The moment the download's content stands at the name.
    file->setDownloadRunning(true);
    writeLocal("data2.txt", theirs, at(20));
    reader->updatePath(SyncWorld::storagePath("data2.txt"), Sync::UpdateEntry);
    file->setDownloadRunning(false);
    EXPECT_EQ(file->local()->modified(), at(10));
    EXPECT_EQ(file->modifySyncState(), Sync::REMOTE_TO_LOCAL);

    // The copy went back with the user's write on it, made within the second of the server's.
    writeLocal("data2.txt", "the user's write", at(20));
    reader->updatePath(SyncWorld::storagePath("data2.txt"), Sync::UpdateEntry);
    EXPECT_EQ(file->modifySyncState(), Sync::CONFLICT);
}

// The user renames the local copy (here in letter case) in the moment its download puts the
// server's content in place: the reading of the old name finds nothing and marks the copy deleted,
// and the move's reading of the new name finds the server's content there. The copy is there all
// the same, and that reading takes the mark away. Kept, the mark outlived the download's record,
// and the deletion of a copy still on the disk went to the server: the server's file went, and the
// renamed copy stayed on the disk, no File's.
TEST_F(SyncUpdateTest, ACopyRenamedAsItsDownloadLandsIsNotTakenForDeleted)
{
    const std::string theirs = "another client's new content";
    const File::Ptr file = writtenOnTheServer("d2.txt", theirs);
    const auto reader = Sync::StateUpdater<Local>::New(list, &Sync::markTreeDeleted);

    file->setDownloadRunning(true);
    writeLocal("d2.txt", theirs, at(20));
    fs::rename(localFile("d2.txt"), localFile("D2.txt"));
    reader->updatePath(SyncWorld::storagePath("d2.txt"), Sync::UpdateEntry);
    ASSERT_FALSE(file->local()->deleted().isNull());
    {
        const auto lock = file->writeLock();
        file->local()->path(SyncWorld::storagePath("D2.txt"), Timestamp::now());
    }
    reader->updatePath(SyncWorld::storagePath("D2.txt"), Sync::UpdateEntry);
    file->setDownloadRunning(false);
    EXPECT_TRUE(file->local()->deleted().isNull());
    EXPECT_EQ(file->localPath(), SyncWorld::storagePath("D2.txt"));
}

// The user writes a local copy the moment its download has put the server's content in place:
// the look after the patch meets the write half done (the file emptied), and the watcher reads the
// finished write before the download records what it put there. The record went over that
// reading, and the look's half-done size went in after it: the File stood with an empty local copy
// on record, which the upload of the user's content then took for the sent size, both sides in
// step with a size neither file had. What the local copy holds once the download has recorded its
// own content is looked at again, where the copy is then: the user may have moved it right after
// the write, and the watcher taken the State along.
TEST_F(SyncUpdateTest, AWriteReadWhileTheDownloadRecordsItsContentKeepsItsSize)
{
    const auto spy = boost::make_shared<SpyStorage>(local);
    list = FileList::New(spy, remote);
    const auto reader = Sync::StateUpdater<Local>::New(list, &Sync::onLocalEntryGone);
    for (const auto& [name, movedTo] : {std::pair<std::string, std::string>{"data3.txt", ""}, {"e2.txt", "e3.txt"}}) {
        SCOPED_TRACE(movedTo.empty() ? "written" : "written and moved");
        const File::Ptr file = both(name, randomBytes(3000, 21), 10);
        const std::string theirs = randomBytes(4000, 22);
        rewriteRemote(name, theirs, at(20));
        file->remote()->setContent(at(20), theirs.size());
        const std::string mine = randomBytes(1759, 23);
        const std::string place = movedTo.empty() ? name : movedTo;
        bool emptied = false, wrote = false;
        spy->beforeRead = [&](const std::string& kind, const UnixPath& path) {
            if (kind == "entry" && path == SyncWorld::storagePath(name) && !emptied
                && readFile(localFile(name)) == theirs) {
                emptied = true;
                writeLocal(name, "", at(30));
            }
        };
        spy->afterSetAttributes = [&](const UnixPath&) {
            if (!emptied || wrote)
                return;
            wrote = true;
            writeLocal(name, mine, at(30));
            reader->updatePath(SyncWorld::storagePath(name), Sync::UpdateEntry);
            if (!movedTo.empty()) {
                // The watcher's move: the State goes along, and the new name is read.
                fs::rename(localFile(name), localFile(movedTo));
                {
                    const auto lock = file->writeLock();
                    file->local()->path(SyncWorld::storagePath(movedTo), Timestamp::now());
                }
                reader->updatePath(SyncWorld::storagePath(movedTo), Sync::UpdateEntry);
            }
        };

        updateDown(file, false, recorder.callback());
        spy->beforeRead = nullptr;
        spy->afterSetAttributes = nullptr;
        ASSERT_TRUE(emptied && wrote);
        EXPECT_EQ(file->localPath(), SyncWorld::storagePath(place));
        EXPECT_EQ(file->local()->size(), mine.size());
        EXPECT_EQ(file->local()->modified(), at(30));
        EXPECT_EQ(file->modifySyncState(), Sync::LOCAL_TO_REMOTE);
        updateUp(file, false, recorder.callback());
        EXPECT_EQ(readFile(remoteFile(name)), mine);
        EXPECT_EQ(file->remote()->size(), mine.size());
        EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
    }
}

// The user renames the local copy (in letter case only, or to another name) just as another
// client's new content starts down: the update finds the copy gone and creates the content anew at
// the server's name, free on the disk now, and the watcher reads the rename while that create runs,
// as it begins, or only as the new file takes its times (after the look that follows the
// transfer), taking the File's local State along to the renamed copy. The new file is not the
// State's entry: it goes (or is never made), the create fails, and the rename and the new content
// then travel each their own way. Recorded, the new file took the State back to the server's name,
// and the user's renamed copy was left to no File: beside it as its letter-case twin, which the
// list leaves out for good, the new content landed at the old spelling while the rename went up;
// under another name, the rename came back as a second file. Read only as the new file took its
// times, the State stayed with the renamed copy but recorded the new content's time and size for
// it, and the new file was left to no File.
TEST_F(SyncUpdateTest, ACopyRenamedAsItsUpdateFellBackToACreateKeepsTheRenameAndTakesTheContent)
{
    enum Moment { WhileItRuns, AsItBegins, AsItsFileTakesItsTimes };
    for (const auto& [old, renamed, moment] : {std::tuple<std::string, std::string, Moment>{"b0.txt", "B0.txt", WhileItRuns},
                                               {"a1.txt", "c1.txt", WhileItRuns},
                                               {"b2.txt", "B2.txt", AsItBegins},
                                               {"a3.txt", "c3.txt", AsItBegins},
                                               {"b4.txt", "B4.txt", AsItsFileTakesItsTimes},
                                               {"a5.txt", "c5.txt", AsItsFileTakesItsTimes}}) {
        SCOPED_TRACE(renamed);
        const auto spy = boost::make_shared<SpyStorage>(local);
        list = FileList::New(spy, remote);
        const File::Ptr file = both(old, "the user's content", 10);
        file->local()->setWantsCached(true);
        const std::string theirs = "another client's new content";
        rewriteRemote(old, theirs, at(20));
        file->remote()->setContent(at(20), theirs.size());
        fs::rename(localFile(old), localFile(renamed));

        bool renameRead = false;
        // What the watcher does with the rename: the State moves along.
        const auto readRename = [&] {
            renameRead = true;
            file->local()->path(SyncWorld::storagePath(renamed), Timestamp::now());
        };
        if (moment == AsItsFileTakesItsTimes)
            spy->beforeSetTimes = [&](const UnixPath& where) {
                if (!renameRead && where == SyncWorld::storagePath(old))
                    readRename();
            };
        recorder.records.clear();
        EXPECT_ANY_THROW(updateDown(file, false, [&](const Sync::Actions::ProgressData& record) {
            const bool now = moment == AsItBegins ? record.status == Sync::ACTION_STATUS_STARTED
                                                  : moment == WhileItRuns && record.workStarted;
            if (!renameRead && record.type == Sync::ACTION_TYPE_CREATE && now)
                readRename();
            recorder.callback()(record);
        }));
        spy->beforeSetTimes = nullptr;
        ASSERT_TRUE(renameRead);
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_FAILED);
        EXPECT_FALSE(fs::exists(localFile(old))) << "no second file at the server's name";
        EXPECT_EQ(readFile(localFile(renamed)), "the user's content");
        EXPECT_EQ(file->local()->path(), SyncWorld::storagePath(renamed));
        EXPECT_EQ(file->local()->modified(), at(10));

        // The rename goes up, then the new content comes down into the renamed copy.
        file->resetFailures();
        Actions::syncMoveFile<Local, Remote>(file, recorder.callback());
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        updateDown(file, false, recorder.callback());
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_EQ(readFile(localFile(renamed)), theirs);
        EXPECT_FALSE(fs::exists(localFile(old)));
        EXPECT_EQ(file->remotePath(), SyncWorld::storagePath(renamed));
        EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
        EXPECT_FALSE(file->conflict());
    }
}

// The user writes a file that another client has just moved away on the server, and renames it.
// The update finds the server's file gone and creates it anew, and the reply is held back. A
// listing meets the copy at its place, and the moved file either after it (the File still stands
// at the place, for the entry that left it) or before it (the File has followed the moved file to
// its new name). The copy is the updating File's: given a File of its own, it came down beside the
// user's renamed file, and the reply then dropped that File and left its local copy unknown. The
// moved file, no longer the File's, is a file of its own.
TEST_F(SyncUpdateTest, ACopyListedWhileAnUpdateCreatesItAnewIsTheUpdatingFiles)
{
    struct Case {
        std::string name, movedTo, renamed;
    };
    for (const Case& c : {Case{"c0.txt", "c1.txt", "c2.txt"}, Case{"e0.txt", "d1.txt", "e2.txt"}}) {
        SCOPED_TRACE(c.movedTo);
        const File::Ptr file = both(c.name, "the older content", 10);
        others->MoveFileObject(SyncWorld::storagePath(c.name), SyncWorld::storagePath(c.movedTo), false, Timestamp(),
                               Timestamp());
        const std::string content = randomBytes(3000, 11);
        writeLocal(c.name, content, at(20));
        file->local()->setContent(at(20), content.size());
        auto rule = StorageServer::Testing::faultOn(StorageServer::FaultKind::Delay, "PUT", "/" + c.name);
        rule.delay = std::chrono::milliseconds(1500);
        server.server().faults().add(rule);

        recorder.records.clear();
        std::thread worker([&] { updateUp(file, false, recorder.callback()); });
        const bool wasStored = awaitStoredRemote(c.name);
        fs::rename(localFile(c.name), localFile(c.renamed));
        file->local()->path(SyncWorld::storagePath(c.renamed), Timestamp::now());
        const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
        updater->updatePath(SyncWorld::storagePath(""), Sync::UpdateListing);
        const auto listed = list->findState<Remote>(SyncWorld::storagePath(c.name));
        worker.join();
        server.server().faults().clear();
        const auto moved = list->findState<Remote>(SyncWorld::storagePath(c.movedTo));
        ASSERT_TRUE(wasStored);
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->file(), file) << "no File of its own";
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_EQ(list->findId(remote->GetFileProps(SyncWorld::storagePath(c.name)).id), file);

        // The rename goes up; the moved file comes down as a file of its own.
        file->resetFailures();
        Actions::syncMoveFile<Local, Remote>(file, recorder.callback());
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_EQ(readFile(remoteFile(c.renamed)), content);
        EXPECT_FALSE(fs::exists(remoteFile(c.name)));
        EXPECT_FALSE(fs::exists(localFile(c.name)));
        EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
        ASSERT_TRUE(moved);
        ASSERT_NE(moved->file(), file);
        EXPECT_EQ(moved->file()->id(), remote->GetFileProps(SyncWorld::storagePath(c.movedTo)).id);
        Actions::syncCreateFile<Remote, Local>(moved->file(), true, recorder.callback());
        EXPECT_EQ(readFile(localFile(c.movedTo)), "the older content");
        EXPECT_EQ(moved->file()->modifySyncState(), Sync::UP_TO_DATE);
    }
}

// Another client moves the file an upload is patching and writes it again within the second of
// the patch's time, while the patch's reply is held up, and the engine reads the moved file
// meanwhile. The update's look at what it had put in place found nothing at the old name and took
// the patch for what the server holds: the other client's content, read already, was recorded
// over, and its download, which brought the other client's bytes, never matched the record (the
// file came down again and again). The content read stands, as a change of the server's.
TEST_F(SyncUpdateTest, AnUploadWhoseFileMovedAndChangedBeforeTheReplyKeepsTheChangeRead)
{
    const std::string content = randomBytes(300000, 12);
    const File::Ptr file = both("h0.txt", content, 10);
    Recorder uploads;
    bool landed = false;
    boost::thread upload = uploadWithHeldReply(file, "h0.txt", changed(content), uploads, landed);
    others->MoveFileObject(SyncWorld::storagePath("h0.txt"), SyncWorld::storagePath("h1.txt"), false, Timestamp(),
                           Timestamp());
    const std::string theirs = "another client's content";
    rewriteRemote("h1.txt", theirs, at(20));
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    updater->updatePath(SyncWorld::storagePath("h1.txt"), Sync::UpdateEntry);
    const auto read = file->remote()->record();
    upload.join();
    server.server().faults().clear();
    ASSERT_TRUE(landed);
    ASSERT_EQ(read.size, theirs.size()) << "the moved file read before the reply";
    EXPECT_EQ(uploads.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(file->remotePath(), SyncWorld::storagePath("h1.txt"));
    EXPECT_EQ(file->remote()->size(), theirs.size());
    EXPECT_EQ(file->modifySyncState(), Sync::REMOTE_TO_LOCAL);

    updateDown(file, false, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
}

// The user renames a file whose upload's patch has landed while its reply is held up, and the
// engine carries the rename up meanwhile (its first attempt meets the patched file, the second
// moves it). Another client makes a new file at the old name before the reply arrives. The
// update's look at what it had put in place went to the old name first and took that file for
// the patched one: the File, standing at the new name with the user's content on both sides,
// recorded the other file's size there, and nothing read the server's file again.
TEST_F(SyncUpdateTest, AnUploadWhoseFileTheEngineMovedMeanwhileRecordsTheMovedFile)
{
    struct Case {
        std::string name, theirs;
        std::int64_t seconds;
    };
    // The new file stamped in the second of the patch, and in a later one.
    for (const Case& c : {Case{"g0.txt", "", 20}, Case{"k0.txt", "another client's new file", 30}}) {
        SCOPED_TRACE(c.name);
        const std::string renamed = "r-" + c.name;
        const std::string content = randomBytes(300000, 12);
        const File::Ptr file = both(c.name, content, 10);
        const std::string edited = changed(content);
        Recorder uploads;
        bool landed = false;
        boost::thread upload = uploadWithHeldReply(file, c.name, edited, uploads, landed);
        fs::rename(localFile(c.name), localFile(renamed));
        file->local()->path(SyncWorld::storagePath(renamed), Timestamp::now());
        for (int attempt = 0; attempt < 2 && !(file->remotePath() == SyncWorld::storagePath(renamed)); ++attempt) {
            try {
                Actions::syncMoveFile<Local, Remote>(file, recorder.callback());
            } catch (const Sync::EActions::ModifiedConflict&) {
            }
        }
        const bool movedMeanwhile = file->uploadRunning();
        writeRemote(c.name, c.theirs, at(c.seconds));
        upload.join();
        server.server().faults().clear();
        ASSERT_TRUE(landed);
        ASSERT_TRUE(movedMeanwhile) << "the rename went up while the reply was held";
        ASSERT_EQ(file->remotePath(), SyncWorld::storagePath(renamed));
        EXPECT_EQ(uploads.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_TRUE(readFile(remoteFile(renamed)) == edited);
        EXPECT_EQ(readFile(remoteFile(c.name)), c.theirs) << "the other client's file is not touched";
        EXPECT_EQ(file->remote()->size(), edited.size());
        EXPECT_EQ(file->remote()->modified(), at(20));
        EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
    }
}

// Another client moves the file an upload is patching while the patch's reply is held up, and
// makes a new file at the old name, stamped within the patch's second. The look after the patch
// met that file at the name, its signature let through by the precondition (whole seconds), and
// patched it as a write that had slipped in under the patch: the new file became the user's
// content, its own gone for good. Only the patched file is patched again, and the new file is no
// record of the File's either, whether or not the engine has read the move by the time the reply
// arrives.
TEST_F(SyncUpdateTest, ANewFileAtTheNameOfAnUploadWhoseFileAnotherClientMovedIsLeftAlone)
{
    for (const bool moveRead : {true, false}) {
        SCOPED_TRACE(moveRead ? "the move read" : "the move unread");
        const std::string name = moveRead ? "x0.txt" : "y0.txt";
        const std::string movedTo = "m-" + name;
        const std::string content = randomBytes(300000, 12);
        const File::Ptr file = both(name, content, 10);
        const std::string edited = changed(content);
        Recorder uploads;
        bool landed = false;
        boost::thread upload = uploadWithHeldReply(file, name, edited, uploads, landed);
        others->MoveFileObject(SyncWorld::storagePath(name), SyncWorld::storagePath(movedTo), false, Timestamp(),
                               Timestamp());
        const std::string theirs = "another client's new file";
        writeRemote(name, theirs, at(20));
        if (moveRead)
            Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone)
                ->updatePath(SyncWorld::storagePath(movedTo), Sync::UpdateEntry);
        const bool meanwhile = file->uploadRunning();
        upload.join();
        server.server().faults().clear();
        ASSERT_TRUE(landed);
        ASSERT_TRUE(meanwhile) << "moved and made while the reply was held";
        EXPECT_EQ(uploads.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_EQ(readFile(remoteFile(name)), theirs) << "the other client's file is not patched";
        EXPECT_TRUE(readFile(remoteFile(movedTo)) == edited);
        EXPECT_EQ(file->remotePath(), SyncWorld::storagePath(moveRead ? movedTo : name));
        EXPECT_EQ(file->remote()->size(), edited.size());
        EXPECT_EQ(file->remote()->modified(), at(20));
        EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
    }
}

TEST_F(SyncUpdateTest, FolderUpdatesOnlyEverSetTheLocalFolderTimes)
{
    makeLocalFolder("d");
    makeRemoteFolder("d", at(10));
    local->SetFileTimes(SyncWorld::storagePath("d"), at(10), at(10));
    const File::Ptr folder = inStep("d");
    const auto remoteBefore = remote->GetFileProps(SyncWorld::storagePath("d"));

    // The local folder's times changed: both instances set them back to the remote State's.
    for (const auto update : {updateFolderUp, updateFolderDown}) {
        local->SetFileTimes(SyncWorld::storagePath("d"), at(90), at(90));
        recorder.records.clear();
        update(folder, recorder.callback());
        EXPECT_EQ(local->GetFileProps(SyncWorld::storagePath("d")).getModified(), folder->remote()->modified());
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    }
    EXPECT_EQ(remote->GetFileProps(SyncWorld::storagePath("d")).getModified(), remoteBefore.getModified());
    // syncUpdateFile hands a folder over as well.
    updateUp(folder, false, recorder.callback());

    // No local folder: no storage call; the local State still takes the remote times.
    fs::remove(localFile("d"));
    recorder.records.clear();
    updateFolderDown(folder, recorder.callback());
    EXPECT_FALSE(fs::exists(localFile("d")));
    EXPECT_EQ(folder->local()->modified(), folder->remote()->modified());
    EXPECT_FALSE(recorder.last().workStarted);
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
}

// --- Deletion ---

struct SyncDeleteTest : SyncUpdateTest {
};

TEST_F(SyncDeleteTest, LocalDeletionReachesTheServerWithTheExpectedTime)
{
    const File::Ptr file = both("gone.txt", "bye", 10);
    fs::remove(localFile("gone.txt"));
    file->local()->setDeleted(at(20));
    ASSERT_TRUE(file->local()->isDeleted());

    deleteUp(file, recorder.callback());
    EXPECT_FALSE(fs::exists(remoteFile("gone.txt")));
    EXPECT_EQ(recorder.steps(), (Statuses{Sync::ACTION_STATUS_STARTED, Sync::ACTION_STATUS_COMPLETED}));
    EXPECT_TRUE(file->neitherExists());
    EXPECT_THROW(list->findId(file->id().empty() ? L"-" : file->id()), Sync::EFile::NotExists);
}

TEST_F(SyncDeleteTest, RemoteDeletionRecyclesTheLocalCopyIntoTheTrash)
{
    const File::Ptr file = both("old.txt", "keep me recoverable", 10);
    remote->DeleteFileObject(SyncWorld::storagePath("old.txt"), Timestamp());
    file->remote()->setDeleted(at(20));

    deleteDown(file, recorder.callback());
    EXPECT_FALSE(fs::exists(localFile("old.txt")));
    EXPECT_EQ(trashed(), localFile("old.txt").string() + "\n") << "the trash helper was used";
    EXPECT_EQ(readFile(trash() / "old.txt"), "keep me recoverable");
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_TRUE(file->neitherExists());
}

TEST_F(SyncDeleteTest, AFileChangedOnTheDestinationAfterTheDeletionIsKept)
{
    const File::Ptr file = both("k.txt", "v1", 10);
    // Deleted remotely at 20, changed locally at 30.
    file->remote()->setDeleted(at(20));
    writeLocal("k.txt", "v2", at(30));
    file->local()->setModified(at(30));

    deleteDown(file, recorder.callback());
    EXPECT_EQ(readFile(localFile("k.txt")), "v2");
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_IGNORED);
    EXPECT_FALSE(recorder.last().workStarted);
    EXPECT_FALSE(file->remote()->isDeleted());
    EXPECT_TRUE(file->remote()->modified().isNull()) << "the source takes the content again";
    EXPECT_EQ(file->modifySyncState(), Sync::LOCAL_TO_REMOTE);
    EXPECT_EQ(file->failureCount(), 0u);

    // A destination modified, but earlier than the version the source deleted, goes.
    const File::Ptr earlier = both("e.txt", "v1", 10);
    writeLocal("e.txt", "v2", at(15));
    earlier->local()->setModified(at(15));
    earlier->local()->setSize(2);
    earlier->remote()->setModified(at(30));
    earlier->remote()->setDeleted(at(40));
    remote->DeleteFileObject(SyncWorld::storagePath("e.txt"), Timestamp());
    deleteDown(earlier, recorder.callback());
    EXPECT_FALSE(fs::exists(localFile("e.txt")));
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
}

// Another client deleted the file and made its name again; the engine read the new file as a File
// of its own (see the remote updater) and the old one as gone, while the user changed the local
// copy. The refused deletion sends the copy up again, onto the name the new file holds: the two
// contents of one name pair into one File in conflict, whether the new file was read before the
// refusal or after it. They used to stay two Files, the copy's upload refused by the other file's
// name and the other file's download by the copy's, both for good.
TEST_F(SyncDeleteTest, AChangedCopyKeptFromADeletionMeetsTheServersNewFileOfItsNameAsAConflict)
{
    for (const bool readBefore : {true, false}) {
        SCOPED_TRACE(readBefore ? "the new file read before the refusal" : "read after it");
        const std::string name = readBefore ? "before.txt" : "after.txt";
        const UnixPath place = SyncWorld::storagePath(name);
        const File::Ptr file = both(name, "v1", 10);
        remote->DeleteFileObject(place, Timestamp());
        writeRemote(name, "theirs", at(25));
        {
            auto lock = file->writeLock();
            file->remote()->setDeleted(at(20));
            file->remote()->path(UnixPath(), Timestamp::now());
        }
        const auto theirs = [&] { return found<Remote>(name); };
        if (readBefore)
            theirs();
        writeLocal(name, "changed here", at(30));
        file->local()->setContent(at(30), 12);

        deleteDown(file, recorder.callback());
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_IGNORED);
        if (!readBefore)
            theirs();
        const auto holder = list->findState<Local>(place);
        ASSERT_TRUE(holder);
        const File::Ptr paired = holder->file();
        EXPECT_EQ(paired->modifySyncState(), Sync::CONFLICT);
        EXPECT_EQ(paired->remote()->size(), 6u);
        EXPECT_EQ(list->findState<Remote>(place), paired->remote()) << "one File holds the name on both sides";
        EXPECT_EQ(paired->id(), remote->GetFileProps(place).id);
        EXPECT_EQ(readFile(localFile(name)), "changed here");
        EXPECT_EQ(readFile(remoteFile(name)), "theirs");
    }
}

// The user deleted a file whose upload was cut, and whose copy has left its place meanwhile, before
// the engine learned the copy's id; another client then moved a file the engine knows (another
// File's, by its id) onto the free name. That file is no change of the deleted File's to keep: the
// deletion is done, that file stays, and its File follows it there. Taken for a change of the
// copy, the file's content went to the deleted File's server side and came down as a file of its
// own, while its own File, finding its file by the id at a place the other held, could not follow
// it: its read failed on every pass, and its local copy stayed at the old name for good.
TEST_F(SyncDeleteTest, ADeletedFilesCopyWhoseNameAnotherKnownFileTookIsGone)
{
    writeLocal("e1.txt", "the user's new file", at(10));
    const File::Ptr file = found<Local>("e1.txt");
    {
        auto lock = file->writeLock();
        file->remote()->init(Timestamp(), SyncWorld::storagePath("e1.txt"), Timestamp(), 19);
        Sync::markOwnUnfinishedUpload(file->remote(), true);
    }
    ASSERT_TRUE(file->id().empty());
    const File::Ptr known = both("data3.txt", "known on both sides", 20);
    others->MoveFileObject(SyncWorld::storagePath("data3.txt"), SyncWorld::storagePath("e1.txt"), false, {}, {});
    fs::remove(localFile("e1.txt"));
    file->local()->setDeleted(at(30));

    deleteUp(file, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_TRUE(file->detached());
    EXPECT_EQ(readFile(remoteFile("e1.txt")), "known on both sides");
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    updater->updatePath(SyncWorld::storagePath("e1.txt"), Sync::UpdateEntry);
    EXPECT_EQ(known->remotePath(), SyncWorld::storagePath("e1.txt"));
    EXPECT_EQ(list->findState<Remote>(SyncWorld::storagePath("e1.txt")), known->remote());
}

// The user renamed the file as another client moved it into a folder (a conflict of paths), and
// changed it; another client then deleted the server's file. The changed copy is kept and goes up
// under the user's name: its server file's old place is no copy of the engine's own to finish.
TEST_F(SyncDeleteTest, AChangedCopyKeptFromADeletionOfItsServerFileElsewhereGoesUpUnderItsOwnName)
{
    const File::Ptr file = both("b3.txt", "v1", 10);
    makeRemoteFolder("dir-data", at(11));
    found<Remote>("dir-data");
    remote->MoveFileObject(SyncWorld::storagePath("b3.txt"), SyncWorld::storagePath("dir-data/B3.txt"), false,
                           Timestamp(), Timestamp());
    file->remote()->path(SyncWorld::storagePath("dir-data/B3.txt"), Timestamp::now());
    fs::rename(localFile("b3.txt"), localFile("data3.txt"));
    file->local()->path(SyncWorld::storagePath("data3.txt"), Timestamp::now());
    writeLocal("data3.txt", "changed here", at(30));
    file->local()->setContent(at(30), 12);
    remote->DeleteFileObject(SyncWorld::storagePath("dir-data/B3.txt"), Timestamp());
    file->remote()->setDeleted(at(20));

    deleteDown(file, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_IGNORED);
    Actions::syncCreateFile<Local, Remote>(file, false, recorder.callback());
    EXPECT_EQ(readFile(remoteFile("data3.txt")), "changed here");
    EXPECT_FALSE(fs::exists(remoteFile("dir-data/B3.txt")));
    EXPECT_EQ(file->remote()->path(), SyncWorld::storagePath("data3.txt"));
    EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
}

// The user's change went up, and a stop cut the reply before the File recorded it; the user then
// deleted the file. The server holds what the user deleted (its time and size): the deletion goes
// over, whether the change was written in the second of the recorded version or a later one.
TEST_F(SyncDeleteTest, AServerFileHoldingWhatTheUserDeletedIsDeletedThoughItsRecordLags)
{
    for (const std::int64_t written : {10, 20}) {
        SCOPED_TRACE(written == 10 ? "within the recorded second" : "in a later second");
        const std::string name = "b3-" + std::to_string(written) + ".txt";
        const File::Ptr file = both(name, "the version both sides had", 10);
        writeLocal(name, "what the user sent up last", at(written));
        rewriteRemote(name, "what the user sent up last", at(written));
        file->local()->setContent(at(written), 26);
        fs::remove(localFile(name));
        file->local()->setDeleted(Timestamp::now());

        deleteUp(file, recorder.callback());
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_FALSE(fs::exists(remoteFile(name)));
    }
}

// A server copy with a change the local side never had is not deleted with the local file, even
// when the local version is the later one: nothing would bring it back.
TEST_F(SyncDeleteTest, AServerChangeTheLocalSideNeverHadIsKeptWhateverTheTimes)
{
    const File::Ptr file = both("s.txt", "v1", 10);
    rewriteRemote("s.txt", "remote v2", at(15));
    file->remote()->setModified(at(15));
    file->remote()->setSize(9);
    // Changed locally at 30 (after the server's change), then deleted.
    file->local()->setModified(at(30));
    fs::remove(localFile("s.txt"));
    file->local()->setDeleted(at(40));

    deleteUp(file, recorder.callback());
    EXPECT_EQ(readFile(remoteFile("s.txt")), "remote v2");
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_IGNORED);
    EXPECT_FALSE(file->local()->isDeleted());
    EXPECT_EQ(file->modifySyncState(), Sync::REMOTE_TO_LOCAL) << "the local side takes it again";
}

// The user renames a folder, and the local updater reads the copy below as gone before it reads
// the folder's new name; the server's copy has changed meanwhile (a later time, or within the
// second of the known one, which only the deletion's look finds). The refused deletion keeps the
// copy's recorded content: read again at its new place with that content, it is no change of the
// local side's, and the server's change comes down over it. It used to lose its time, and then read
// as a change there: a conflict that nothing settled, with the newer content never coming down.
// A copy that is really gone is made anew.
TEST_F(SyncDeleteTest, AnUnchangedCopyReadAsGoneTakesTheServersChangeWhereverItIsReadAgain)
{
    for (const bool known : {true, false}) {
        for (const bool moved : {true, false}) {
            SCOPED_TRACE(std::string(known ? "the server's change known" : "found by the look")
                         + (moved ? ", the copy moved" : ", the copy gone"));
            const std::string name = std::string(known ? "k" : "u") + (moved ? "m" : "g") + ".txt";
            const std::string content = known ? "their new content" : "their v2";
            const File::Ptr file = both(name, "v1", 10);
            file->local()->setWantsCached(true);
            rewriteRemote(name, content, at(known ? 15 : 10));
            if (known)
                file->remote()->setContent(at(15), content.size());
            if (moved)
                fs::rename(localFile(name), localFile("moved-" + name));
            else
                fs::remove(localFile(name));
            file->local()->setDeleted(at(40));

            deleteUp(file, recorder.callback());
            EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_IGNORED);
            EXPECT_EQ(readFile(remoteFile(name)), content);
            EXPECT_EQ(file->modifySyncState(), Sync::REMOTE_TO_LOCAL);
            if (moved) {
                // As the local updater enters the copy found at its new place.
                auto lock = file->writeLock();
                file->local()->setContent(at(10), at(10), 2);
                file->local()->path(storagePath("moved-" + name), Timestamp::now());
            }
            EXPECT_EQ(file->modifySyncState(), Sync::REMOTE_TO_LOCAL) << "no change of the local side's";
            updateDown(file, false, recorder.callback());
            const std::string there = moved ? "moved-" + name : name;
            EXPECT_EQ(readFile(localFile(there)), content);
            EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
        }
    }

    // Without a server change, a deletion that finds the server's file moved away by another
    // client keeps the File as before: the local side takes the file again, at its new name.
    const auto spy = boost::make_shared<SpyStorage>(remote);
    list = FileList::New(local, spy);
    const File::Ptr file = both("still.txt", "v1", 10);
    file->local()->setWantsCached(true);
    fs::remove(localFile("still.txt"));
    file->local()->setDeleted(at(40));
    bool moved = false;
    spy->beforeRead = [&](const std::string&, const UnixPath& path) {
        if (moved || !(path == storagePath("still.txt")))
            return;
        moved = true;
        others->MoveFileObject(storagePath("still.txt"), storagePath("went.txt"), false, {}, {});
        file->remote()->path(storagePath("went.txt"), Timestamp::now());
    };
    deleteUp(file, recorder.callback());
    spy->beforeRead = nullptr;
    ASSERT_TRUE(moved);
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_IGNORED);
    EXPECT_EQ(readFile(remoteFile("went.txt")), "v1");
    EXPECT_EQ(file->modifySyncState(), Sync::REMOTE_TO_LOCAL) << "the local side takes it again";
}

// A change the File does not know of (same time, other size) is not deleted with the file.
TEST_F(SyncDeleteTest, AnUnknownChangeOfTheDestinationIsKept)
{
    const File::Ptr file = both("u.txt", "short", 10);
    file->remote()->setDeleted(at(20));
    writeLocal("u.txt", "much longer content", at(10));

    deleteDown(file, recorder.callback());
    EXPECT_EQ(readFile(localFile("u.txt")), "much longer content");
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_IGNORED);
    EXPECT_EQ(file->local()->size(), 19u);
    EXPECT_EQ(file->modifySyncState(), Sync::LOCAL_TO_REMOTE);
    EXPECT_EQ(file->failureCount(), 0u);
}

// The user renames the local copy while its deletion runs: after the check of the copy, before
// the deletion finds its name empty, the watcher's report moves the File's local State to the
// new name. The File must keep the copy there rather than be forgotten with it, which left the
// renamed file unknown for good. A change of letter case only and another name alike.
TEST_F(SyncDeleteTest, ACopyRenamedWhileItsDeletionRunsIsKeptUnderItsNewName)
{
    const auto spy = boost::make_shared<SpyStorage>(local);
    list = FileList::New(spy, remote);
    for (const std::string renamed : {"E0.txt", "moved.txt"}) {
        SCOPED_TRACE(renamed);
        const File::Ptr file = both("e0.txt", "mine", 10);
        remote->DeleteFileObject(SyncWorld::storagePath("e0.txt"), Timestamp());
        file->remote()->setDeleted(at(20));
        bool renamedOnce = false;
        spy->beforeRead = [&](const std::string& kind, const UnixPath& path) {
            if (renamedOnce || kind != "entry" || !(path == SyncWorld::storagePath("e0.txt")))
                return;
            renamedOnce = true;
            fs::rename(localFile("e0.txt"), localFile(renamed));
            file->local()->path(SyncWorld::storagePath(renamed), Timestamp::now());
        };

        recorder.records.clear();
        deleteDown(file, recorder.callback());
        spy->beforeRead = nullptr;
        ASSERT_TRUE(renamedOnce);
        EXPECT_EQ(readFile(localFile(renamed)), "mine");
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_IGNORED);
        const auto state = list->findState<Local>(SyncWorld::storagePath(renamed));
        EXPECT_EQ(state, file->local()) << "the File is still listed at the new name";
        EXPECT_TRUE(file->local()->exists());
        EXPECT_FALSE(file->remote()->isDeleted());
        EXPECT_EQ(file->modifySyncState(), Sync::LOCAL_TO_REMOTE) << "the copy travels to the server again";
        EXPECT_EQ(file->failureCount(), 0u);
        fs::remove(localFile(renamed));
        file->drop();
    }
}

// The server file went while its download had only made the placeholder, and the user renamed
// the placeholder as the deletion came to it (the deletion found the old name empty). The empty
// file holds nothing, yet the File is the only record of it: forgotten, it stayed at its new
// name for good, never sent up (it has no times) nor removed (no File named it). Kept, the
// pass's clean-up of left placeholders removes it.
TEST_F(SyncDeleteTest, APlaceholderRenamedWhileItsDeletionRunsStaysRecordedForItsCleanUp)
{
    const auto spy = boost::make_shared<SpyStorage>(local);
    list = FileList::New(spy, remote);
    writeRemote("data1.txt", "theirs", at(10));
    const File::Ptr file = found<Remote>("data1.txt");
    writeLocal("data1.txt", "", KoviUtils::Time19700102);
    {
        auto lock = file->writeLock();
        file->local()->init(Timestamp(), SyncWorld::storagePath("data1.txt"), Timestamp(), 0);
    }
    remote->DeleteFileObject(SyncWorld::storagePath("data1.txt"), Timestamp());
    file->remote()->setDeleted(at(20));
    bool renamed = false;
    spy->beforeRead = [&](const std::string& kind, const UnixPath& path) {
        if (renamed || kind != "entry" || !(path == SyncWorld::storagePath("data1.txt")))
            return;
        renamed = true;
        fs::rename(localFile("data1.txt"), localFile("notes1.txt"));
        file->local()->path(SyncWorld::storagePath("notes1.txt"), Timestamp::now());
    };

    deleteDown(file, recorder.callback());
    spy->beforeRead = nullptr;
    ASSERT_TRUE(renamed);
    EXPECT_TRUE(fs::exists(localFile("notes1.txt")));
    EXPECT_EQ(list->findState<Local>(SyncWorld::storagePath("notes1.txt")), file->local())
        << "the File still records the placeholder at its new name";
    EXPECT_TRUE(Sync::FileState::leftPlaceholder()(file->local())) << "for the clean-up of left placeholders";
    EXPECT_EQ(file->failureCount(), 0u);
}

// A download's placeholder left at the local name (the server file went elsewhere, which the File
// followed) is removed by the pass's clean-up. The user may move the placeholder away and save a
// file of that name between the clean-up's look and its deletion: that file is the user's and
// stays. Deleted without a look at its time, it was gone for good, not even in the trash.
TEST_F(SyncDeleteTest, TheCleanUpOfALeftPlaceholderLeavesAFileTheUserSavedAtItsName)
{
    const auto spy = boost::make_shared<SpyStorage>(local);
    list = FileList::New(spy, remote);
    for (const bool savedMeanwhile : {false, true}) {
        SCOPED_TRACE(savedMeanwhile ? "a file saved at the name meanwhile" : "the placeholder alone");
        const std::string name = savedMeanwhile ? "saved.txt" : "alone.txt";
        writeRemote("moved-" + name, "theirs", at(10));
        const File::Ptr file = found<Remote>("moved-" + name);
        writeLocal(name, "the first part", KoviUtils::Time19700102);
        {
            auto lock = file->writeLock();
            file->local()->init(Timestamp(), SyncWorld::storagePath(name), Timestamp(), 0);
        }
        ASSERT_TRUE(Sync::FileState::leftPlaceholder()(file->local()));
        const std::string mine = "the user's new file";
        bool saved = false;
        spy->afterRead = [&](const std::string& kind, const UnixPath& path) {
            if (!savedMeanwhile || saved || kind != "entry" || !(path == SyncWorld::storagePath(name)))
                return;
            saved = true;
            fs::rename(localFile(name), localFile("away-" + name));
            writeLocal(name, mine, at(20));
        };

        Sync::Actions::removeLeftPlaceholder(file);
        spy->afterRead = nullptr;
        if (savedMeanwhile) {
            ASSERT_TRUE(saved);
            EXPECT_EQ(readFile(localFile(name)), mine);
        } else {
            EXPECT_FALSE(fs::exists(localFile(name)));
            EXPECT_FALSE(file->local()->placedPath()) << "the State leaves the place";
            EXPECT_TRUE(file->remote()->exists());
        }
    }
}

// The deleted local name comes back while its deletion runs on the server (the user made it
// again, or moved another file onto it, and the updater gave this File that content): the File
// is not forgotten with the server's copy, and the new content travels as a new file.
TEST_F(SyncDeleteTest, ANameMadeAgainWhileItsDeletionRunsIsKept)
{
    const auto spy = boost::make_shared<SpyStorage>(remote);
    list = FileList::New(local, spy);
    const File::Ptr file = both("a0.txt", "old", 10);
    fs::remove(localFile("a0.txt"));
    file->local()->setDeleted(at(20));
    bool madeAgain = false;
    spy->beforeRead = [&](const std::string& kind, const UnixPath& path) {
        if (madeAgain || kind != "entry" || !(path == SyncWorld::storagePath("a0.txt")))
            return;
        madeAgain = true;
        writeLocal("a0.txt", "made again", at(30));
        file->local()->setContent(at(30), at(30), 10);
    };

    deleteUp(file, recorder.callback());
    ASSERT_TRUE(madeAgain);
    EXPECT_FALSE(fs::exists(remoteFile("a0.txt")));
    EXPECT_EQ(list->findState<Local>(SyncWorld::storagePath("a0.txt")), file->local()) << "the File is still listed";
    EXPECT_TRUE(file->local()->exists());
    EXPECT_FALSE(file->remote()->exists());
    EXPECT_EQ(file->modifySyncState(), Sync::LOCAL_TO_REMOTE);
    EXPECT_EQ(file->failureCount(), 0u);
}

// The user saves a new file under the name the moment the deletion down has taken the local copy
// away, and the watcher's report gives this File that content before the deletion ends: the new
// file reaches the server. Where that content is no longer at the name when the deletion ends (it
// went with the copy, or the user removed it again), the File goes as before. Where another client
// has made the name again on the server, read as a File of its own, the two meet as one File in
// conflict, as a File kept by a refused deletion does.
TEST_F(SyncDeleteTest, ANewFileSavedUnderTheNameAsItsDeletionDownEndsGoesUp)
{
    const auto spy = boost::make_shared<SpyStorage>(local);
    list = FileList::New(spy, remote);
    enum Case { Stays, RemovedAgain, ServerNameMadeAgain };
    for (const Case c : {Stays, RemovedAgain, ServerNameMadeAgain}) {
        SCOPED_TRACE(c == Stays ? "the new file stays" : c == RemovedAgain ? "the new file is removed again"
                                                                            : "another client made the name again");
        const File::Ptr file = both("f0.txt", "the deleted copy", 10);
        remote->DeleteFileObject(SyncWorld::storagePath("f0.txt"), Timestamp());
        {
            auto lock = file->writeLock();
            file->remote()->setDeleted(at(20));
            if (c == ServerNameMadeAgain)
                file->remote()->path(UnixPath(), Timestamp::now());
        }
        File::Ptr theirs;
        if (c == ServerNameMadeAgain) {
            writeRemote("f0.txt", "theirs", at(25));
            theirs = found<Remote>("f0.txt");
            ASSERT_NE(theirs, file) << "a File of its own";
        }
        spy->afterDelete = [&](const UnixPath&) {
            writeLocal("f0.txt", "saved anew", at(30));
            file->local()->setContent(at(30), at(30), 10);
            if (c == RemovedAgain)
                fs::remove(localFile("f0.txt"));
        };

        recorder.records.clear();
        deleteDown(file, recorder.callback());
        spy->afterDelete = nullptr;
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        if (c == RemovedAgain) {
            EXPECT_TRUE(file->neitherExists()) << "nothing left to keep";
            EXPECT_FALSE(list->findState<Local>(SyncWorld::storagePath("f0.txt")));
            continue;
        }
        const auto holder = list->findState<Local>(SyncWorld::storagePath("f0.txt"));
        ASSERT_TRUE(holder) << "the File is kept";
        if (c == ServerNameMadeAgain) {
            const File::Ptr paired = holder->file();
            EXPECT_EQ(paired->modifySyncState(), Sync::CONFLICT);
            EXPECT_EQ(list->findState<Remote>(SyncWorld::storagePath("f0.txt")), paired->remote())
                << "one File holds the name on both sides";
            EXPECT_EQ(paired->id(), remote->GetFileProps(SyncWorld::storagePath("f0.txt")).id);
            EXPECT_EQ(readFile(remoteFile("f0.txt")), "theirs");
            EXPECT_TRUE(theirs == paired || theirs->neitherExists()) << "no second File";
            paired->drop();
        } else {
            ASSERT_EQ(holder, file->local());
            EXPECT_EQ(file->modifySyncState(), Sync::LOCAL_TO_REMOTE);
            Actions::syncCreateFile<Local, Remote>(file, false, recorder.callback());
            EXPECT_EQ(readFile(remoteFile("f0.txt")), "saved anew");
        }
        EXPECT_EQ(readFile(localFile("f0.txt")), "saved anew");
        fs::remove(localFile("f0.txt"));
        fs::remove(remoteFile("f0.txt"));
        file->drop();
    }
}

TEST_F(SyncDeleteTest, AFolderStillHoldingFilesIsNotDeleted)
{
    makeLocalFolder("f");
    makeRemoteFolder("f", at(1));
    const File::Ptr folder = inStep("f");
    // A known file below the remote folder.
    writeLocal("f/known.txt", "k", at(2));
    writeRemote("f/known.txt", "k", at(2));
    inStep("f/known.txt");
    fs::remove_all(localFile("f"));
    folder->local()->setDeleted(at(5));

    deleteUp(folder, recorder.callback());
    EXPECT_TRUE(fs::exists(remoteFile("f/known.txt")));
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_IGNORED);
    EXPECT_FALSE(folder->local()->exists()) << "the local side of the folder is forgotten";
    EXPECT_TRUE(folder->remote()->exists());

    // A local folder holding a file the list has not seen yet is not recycled either.
    makeLocalFolder("g");
    makeRemoteFolder("g", at(1));
    const File::Ptr g = inStep("g");
    writeLocal("g/new.txt", "arrived just now", at(3));
    remote->DeleteFileObject(SyncWorld::storagePath("g"), Timestamp());
    g->remote()->setDeleted(at(4));
    recorder.records.clear();
    deleteDown(g, recorder.callback());
    EXPECT_EQ(readFile(localFile("g/new.txt")), "arrived just now");
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_IGNORED);
    EXPECT_EQ(g->failureCount(), 0u);

    // An empty folder goes.
    makeLocalFolder("h");
    makeRemoteFolder("h", at(1));
    const File::Ptr h = inStep("h");
    fs::remove(localFile("h"));
    h->local()->setDeleted(at(6));
    deleteUp(h, recorder.callback());
    EXPECT_FALSE(fs::exists(remoteFile("h")));
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
}

// Another client deletes a folder whose only file the user made and then removed, before the
// watcher has told the removal (it holds a removal a moment, to pair it with an entry of that
// name made elsewhere). The file's record is a local change that the server's deletion would
// keep, but nothing is left on the disk to keep: the deletion goes on both sides, and the folder
// with it. Kept, the File made the folder again on the server for its upload, which then found
// nothing to send, and the folder another client had deleted stood on both sides for good.
TEST_F(SyncDeleteTest, AServerDeletionMeetsALocalFileTheUserRemovedUntoldAsGone)
{
    makeLocalFolder("f");
    makeRemoteFolder("f", at(1));
    const File::Ptr folder = inStep("f");
    writeLocal("f/new.txt", "the user's", at(2));
    const File::Ptr file = found<Local>("f/new.txt");
    // Placed where its upload goes (a first attempt failed); in a folder pair, the cache keeps it.
    file->remote()->path(SyncWorld::storagePath("f/new.txt"), Timestamp::now());
    file->local()->setWantsCached(true);
    ASSERT_EQ(file->modifySyncState(), Sync::LOCAL_TO_REMOTE);
    fs::remove(localFile("f/new.txt"));
    others->DeleteFileObject(SyncWorld::storagePath("f"), Timestamp());
    Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone)
        ->updatePath(SyncWorld::storagePath("f"), Sync::UpdateEntry);
    ASSERT_TRUE(folder->remote()->isDeleted());
    ASSERT_TRUE(file->remote()->isDeleted());

    deleteDown(file, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    deleteDown(folder, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_FALSE(fs::exists(localFile("f")));
    EXPECT_FALSE(fs::exists(remoteFile("f")));
    EXPECT_TRUE(folder->neitherExists());
}

// A folder deleted with its files, where a file's own deletion is still on its way (put off
// after a failure): that file is no content of the destination's to keep. The folder waits for
// it, changing nothing, and goes once the file has gone; refusing it would bring the user's
// deleted file back. A file the destination got meanwhile still keeps the folder, but only once
// the deletions below are done.
TEST_F(SyncDeleteTest, AFolderWaitsForTheDeletionsStillOnTheirWayBelowIt)
{
    for (const bool up : {true, false}) {
        for (const bool addedMeanwhile : {false, true}) {
            SCOPED_TRACE(std::string(up ? "local deletion" : "server deletion") +
                         (addedMeanwhile ? ", a file added on the destination" : ""));
            const std::string name = std::string(up ? "up" : "down") + (addedMeanwhile ? "-added" : "");
            makeLocalFolder(name);
            makeRemoteFolder(name, at(1));
            const File::Ptr folder = inStep(name);
            const File::Ptr child = both(name + "/c3.txt", "in step", 2);
            File::Ptr added;
            if (addedMeanwhile) {
                if (up) {
                    writeRemote(name + "/new.txt", "added elsewhere", at(3));
                    added = found<Remote>(name + "/new.txt");
                } else {
                    writeLocal(name + "/new.txt", "added here", at(3));
                    added = found<Local>(name + "/new.txt");
                }
            }
            if (up) {
                fs::remove_all(localFile(name));
            } else {
                remote->DeleteFileObject(SyncWorld::storagePath(name + "/c3.txt"), Timestamp());
                remote->DeleteFileObject(SyncWorld::storagePath(name), Timestamp());
            }
            for (const File::Ptr& file : {child, folder})
                (up ? file->local() : file->remote())->setDeleted(at(5));
            const auto carry = [&](const File::Ptr& file) {
                recorder.records.clear();
                (up ? deleteUp : deleteDown)(file, recorder.callback());
            };
            const auto destination = [&](const std::string& path) {
                return up ? remoteFile(path) : localFile(path);
            };

            carry(folder);
            EXPECT_TRUE(fs::exists(destination(name + "/c3.txt")));
            EXPECT_TRUE((up ? folder->local() : folder->remote())->isDeleted()) << "still to be carried over";
            EXPECT_TRUE((up ? child->local() : child->remote())->isDeleted());
            EXPECT_NE(recorder.last().status, Sync::ACTION_STATUS_IGNORED);
            EXPECT_EQ(folder->failureCount(), 0u);

            carry(child);
            EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
            EXPECT_FALSE(fs::exists(destination(name + "/c3.txt")));
            carry(folder);
            if (addedMeanwhile) {
                EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_IGNORED);
                EXPECT_TRUE(fs::exists(destination(name + "/new.txt")));
                EXPECT_FALSE(added->local()->isDeleted() || added->remote()->isDeleted());
            } else {
                EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
                EXPECT_FALSE(fs::exists(destination(name)));
                EXPECT_TRUE(folder->neitherExists());
            }
        }
    }
}

// The user deletes a folder while the upload of a new file in it still runs: the server's folder
// holds what has arrived of the file, and would refuse its deletion as not empty. The folder waits
// for the upload, rather than have its local side reset, which brought it back for good.
TEST_F(SyncDeleteTest, AFolderWaitsForAnUploadStillRunningBelowIt)
{
    makeLocalFolder("busy");
    makeRemoteFolder("busy", at(1));
    const File::Ptr folder = inStep("busy");
    writeLocal("busy/new.bin", "the user's new file", at(2));
    const File::Ptr file = found<Local>("busy/new.bin");
    // What the upload has sent so far, and its open file on the server.
    writeRemote("busy/new.bin", "the user's", KoviUtils::Time19700102);
    file->setTransferFile(others->OpenFileObject(storagePath("busy/new.bin"), FILE_ALL_ACCESS, FILE_SHARE_READ,
                                                 OPEN_EXISTING, Sync::PosixReadOnlyNone, Timestamp(), {}));
    // (The watcher reports the folder gone; the file goes with it.)
    fs::remove_all(localFile("busy"));
    folder->local()->setDeleted(at(5));

    EXPECT_NO_THROW(deleteUp(folder, recorder.callback()));
    EXPECT_TRUE(folder->local()->isDeleted()) << "still to be carried over";
    EXPECT_TRUE(fs::exists(remoteFile("busy")));
    EXPECT_NE(recorder.last().status, Sync::ACTION_STATUS_IGNORED);
    EXPECT_EQ(folder->failureCount(), 0u);

    // The upload has ended and its copy gone with the file's own deletion: the folder goes.
    file->clearTransferFile();
    others->DeleteFileObject(storagePath("busy/new.bin"), Timestamp());
    file->drop();
    deleteUp(folder, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_FALSE(fs::exists(remoteFile("busy")));

    // The list no longer shows the upload below the folder (the user moved its file out of it),
    // but its create still writes there, and the server's folder holds only its file still
    // arriving (no times): the deletion fails for now and stays to be carried over. Once the file
    // has arrived whole, the deletion is refused as for any file kept there.
    makeLocalFolder("late");
    makeRemoteFolder("late", at(1));
    const File::Ptr other = inStep("late");
    writeLocal("moved.bin", "the user's new file", at(2));
    const File::Ptr moved = found<Local>("moved.bin");
    list->beginCreate(moved, storagePath("late/new.bin"));
    writeRemote("late/new.bin", "the user's", KoviUtils::Time19700102);
    fs::remove_all(localFile("late"));
    other->local()->setDeleted(at(5));
    EXPECT_ANY_THROW(deleteUp(other, recorder.callback()));
    EXPECT_TRUE(other->local()->isDeleted()) << "still to be carried over";
    EXPECT_TRUE(fs::exists(remoteFile("late/new.bin")));
    EXPECT_EQ(other->failureCount(), 1u);
    rewriteRemote("late/new.bin", "the user's new file", at(6));
    list->endCreate(moved, storagePath("late/new.bin"));
    other->resetFailures();
    EXPECT_ANY_THROW(deleteUp(other, recorder.callback()));
    EXPECT_FALSE(other->local()->isDeleted()) << "the folder comes back with the file";
}

// The user deletes a folder whose server folder holds only a copy still arriving that no upload
// of the engine's writes or records: another client's upload on its way, or the engine's own, cut
// short before a stop it did not save (the server's journal names no write that was cut), which
// nothing finishes. Waited for, it held the deletion back for good. It goes with the folder; a
// copy that has arrived whole meanwhile is refused by its time, and the folder comes back with
// it.
TEST_F(SyncDeleteTest, AFolderGoesWithACopyStillArrivingThatNoUploadOfTheEnginesWrites)
{
    const auto spy = boost::make_shared<SpyStorage>(remote);
    list = FileList::New(local, spy);
    for (const bool arrivedWhole : {false, true}) {
        SCOPED_TRACE(arrivedWhole ? "arrived whole" : "still arriving");
        const std::string name = arrivedWhole ? "whole" : "left";
        makeLocalFolder(name);
        makeRemoteFolder(name, at(1));
        const File::Ptr folder = inStep(name);
        writeRemote(name + "/copy.bin", "part of a file", KoviUtils::Time19700102);
        // Known as another client's upload still arriving, as a listing reads it.
        found<Remote>(name + "/copy.bin");
        if (arrivedWhole) {
            // The copy's last bytes arrive just as the deletion removes it.
            spy->beforeDelete = [&, copy = storagePath(name + "/copy.bin")](const UnixPath& path) {
                if (path == copy)
                    rewriteRemote(name + "/copy.bin", "the whole of the file", at(6));
            };
        }
        fs::remove_all(localFile(name));
        folder->local()->setDeleted(at(5));
        if (!arrivedWhole) {
            deleteUp(folder, recorder.callback());
            EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
            EXPECT_FALSE(fs::exists(remoteFile(name)));
            continue;
        }
        EXPECT_ANY_THROW(deleteUp(folder, recorder.callback()));
        EXPECT_EQ(readFile(remoteFile(name + "/copy.bin")), "the whole of the file");
        folder->resetFailures();
        EXPECT_ANY_THROW(deleteUp(folder, recorder.callback()));
        EXPECT_FALSE(folder->local()->isDeleted()) << "the folder comes back with the file";
    }
}

// The upload has written its file but not ended (its reply was lost, and it looks for what it
// made), and the user deleted the file and its folder meanwhile. With neither side existing the
// File left the list, the folder's deletion found nothing below to wait for, the server refused
// the folder (it held the finished file), and the folder came back for good once the upload had
// removed its file. The File stays in the list until the upload ends, and the folder waits.
TEST_F(SyncDeleteTest, AFolderWaitsForAnUploadPastItsWritingWhoseFileTheUserDeleted)
{
    makeLocalFolder("busy");
    makeRemoteFolder("busy", at(1));
    const File::Ptr folder = inStep("busy");
    writeLocal("busy/new.bin", "the user's new file", at(2));
    const File::Ptr file = found<Local>("busy/new.bin");
    writeRemote("busy/new.bin", "the user's new file", at(2));
    file->setUploadRunning(true);
    fs::remove_all(localFile("busy"));
    file->local()->setDeleted(at(5));
    folder->local()->setDeleted(at(5));

    list->purge();
    EXPECT_TRUE(file->local()->isDeleted()) << "still in the list";
    EXPECT_NO_THROW(deleteUp(folder, recorder.callback()));
    EXPECT_TRUE(folder->local()->isDeleted()) << "still to be carried over";
    EXPECT_TRUE(fs::exists(remoteFile("busy/new.bin")));
    EXPECT_EQ(folder->failureCount(), 0u);

    // The upload ends, removing what it made for a local file gone: the File leaves the list, and
    // the folder goes.
    others->DeleteFileObject(storagePath("busy/new.bin"), Timestamp());
    file->setUploadRunning(false);
    list->purge();
    EXPECT_FALSE(file->local()->isDeleted()) << "dropped";
    deleteUp(folder, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_FALSE(fs::exists(remoteFile("busy")));
}

// The user deletes a file whose change is still going up: the patch has reached the server, its
// reply has not come back, and the File still records the server's older copy. The deletion took
// the engine's own copy for a change the File did not know and kept it, and the file came back
// down. It waits for the upload to end instead, and then goes.
TEST_F(SyncDeleteTest, AFileWaitsForItsUploadStillRunningBeforeItGoes)
{
    const std::string content = randomBytes(200000, 21);
    const File::Ptr file = both("busy.bin", content, 10);
    const std::string edited = changed(content);
    Recorder uploads;
    bool landed = false;
    boost::thread upload = uploadWithHeldReply(file, "busy.bin", edited, uploads, landed);
    fs::remove(localFile("busy.bin"));
    file->local()->setDeleted(at(30));
    deleteUp(file, recorder.callback());
    upload.join();
    server.server().faults().clear();
    ASSERT_TRUE(landed);
    EXPECT_EQ(uploads.last().status, Sync::ACTION_STATUS_COMPLETED);
    ASSERT_TRUE(file->local()->isDeleted()) << "still to be carried over";
    EXPECT_EQ(file->remote()->size(), edited.size());
    EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);

    deleteUp(file, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_FALSE(fs::exists(remoteFile("busy.bin")));
    EXPECT_FALSE(fs::exists(localFile("busy.bin")));
}

// Another client deletes a file whose change is still going up: the patch has reached the server,
// its reply has not come back, and the deletion is read meanwhile. The upload's record of the
// server's copy undid that deletion: the File stood in step with a copy no longer there, and the
// local copy stayed for good, never sent again. The deletion stays, and takes the local copy.
TEST_F(SyncDeleteTest, AServerDeletionReadWhileTheUploadsReplyIsHeldUpStays)
{
    const std::string content = randomBytes(200000, 22);
    const File::Ptr file = both("gone.bin", content, 10);
    const std::string edited = changed(content);
    Recorder uploads;
    bool landed = false;
    boost::thread upload = uploadWithHeldReply(file, "gone.bin", edited, uploads, landed);
    remote->DeleteFileObject(SyncWorld::storagePath("gone.bin"), Timestamp());
    file->remote()->setDeleted(at(30));
    upload.join();
    server.server().faults().clear();
    ASSERT_TRUE(landed);
    EXPECT_EQ(uploads.last().status, Sync::ACTION_STATUS_COMPLETED);
    ASSERT_TRUE(file->remote()->isDeleted()) << "still to be carried over";
    EXPECT_EQ(file->remote()->size(), edited.size());

    deleteDown(file, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_FALSE(fs::exists(localFile("gone.bin")));
    EXPECT_EQ(readFile(trash() / "gone.bin"), edited);
    EXPECT_TRUE(file->neitherExists());
}

// The same, where the update ends without its record: a stop of the engine ends it while the
// reply is held up (the journal, read meanwhile, told the server took the engine's own change), or
// once the patch has landed, in the look that follows it (the user wrote the file within the
// second of the server's version, which only the size tells, so the journal could not tell it).
// The File records the server's content at the update's end, keeping the deletion, which takes the
// local copy. Left with the older record, the File met the deletion as one of a version the user
// had changed since: it was refused, and the user's file went up again, a file another client
// deleted come back.
TEST_F(SyncDeleteTest, AServerDeletionReadWhileAStoppedUploadsReplyWasHeldUpStays)
{
    Platform::FakeTickClock ticks(1000);
    {
        SCOPED_TRACE("stopped as the reply was held up");
        const std::string content = randomBytes(200000, 23);
        const File::Ptr file = both("cut.bin", content, 10);
        const std::string edited = changed(content);
        Recorder uploads;
        bool landed = false;
        boost::thread upload = uploadWithHeldReply(file, "cut.bin", edited, uploads, landed);
        // The journal's entry of the engine's own change.
        const auto journal = Sync::Journal::New();
        journal->addEntry(Timestamp::now(), at(20), Sync::Journal::Entry::Modified, SyncWorld::storagePath("cut.bin"),
                          UnixPath(), file->id(), L"", false, true);
        Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone)->updateJournal(journal);
        remote->DeleteFileObject(SyncWorld::storagePath("cut.bin"), Timestamp());
        file->remote()->setDeleted(at(30));
        upload.interrupt();
        upload.join();
        server.server().faults().clear();
        ASSERT_TRUE(landed);
        EXPECT_EQ(uploads.last().status, Sync::ACTION_STATUS_CANCELLED);
        ASSERT_TRUE(file->remote()->isDeleted()) << "still to be carried over";
        EXPECT_EQ(file->remote()->modified(), at(20)) << "the content the server took";

        ticks.advance(600000);
        deleteDown(file, recorder.callback());
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_FALSE(fs::exists(localFile("cut.bin")));
        EXPECT_EQ(readFile(trash() / "cut.bin"), edited);
        EXPECT_TRUE(file->neitherExists());
    }
    {
        SCOPED_TRACE("stopped once the patch had landed");
        const auto spy = boost::make_shared<SpyStorage>(remote);
        list = FileList::New(local, spy);
        const File::Ptr file = both("same.txt", "the server's version", 10);
        const std::string mine = "the user's, in the same second";
        writeLocal("same.txt", mine, at(10));
        // As the local updater reads it: the same time, another size.
        file->local()->setContent(at(10), mine.size());
        file->local()->setModifiedChanged(true);
        file->reconcile();
        ASSERT_EQ(file->modifySyncState(), Sync::LOCAL_TO_REMOTE);
        bool stopped = false;
        spy->beforeRead = [&](const std::string& kind, const UnixPath&) {
            if (stopped || kind != "entry" || readFile(remoteFile("same.txt")) != mine)
                return;
            stopped = true;
            throw boost::thread_interrupted();
        };
        EXPECT_THROW(updateUp(file, false, recorder.callback()), boost::thread_interrupted);
        spy->beforeRead = nullptr;
        ASSERT_TRUE(stopped);
        EXPECT_EQ(file->remote()->size(), mine.size()) << "the content the server took";
        others->DeleteFileObject(SyncWorld::storagePath("same.txt"), Timestamp());
        file->remote()->setDeleted(at(30));

        ticks.advance(600000);
        deleteDown(file, recorder.callback());
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_FALSE(fs::exists(localFile("same.txt")));
        EXPECT_EQ(readFile(trash() / "same.txt"), mine);
    }
}

// The user deletes a file the moment a download's patch has put another client's new content in
// place, before the download has recorded it. Failed there, the download left the older content
// recorded, and the user's deletion of the newer one read as one of a version the server had
// since changed: it was refused, and the file came back down. The download records what it put in
// place, and the deletion reaches the server.
TEST_F(SyncDeleteTest, AFileDeletedTheMomentItsDownloadPutItInPlaceGoesFromTheServer)
{
    const auto spy = boost::make_shared<SpyStorage>(local);
    list = FileList::New(spy, remote);
    const File::Ptr file = both("seen.txt", "original", 100);
    const std::string theirs = "another client's new content";
    rewriteRemote("seen.txt", theirs, at(200));
    file->remote()->setContent(at(200), theirs.size());
    bool deleted = false;
    spy->beforeRead = [&](const std::string& kind, const UnixPath& where) {
        if (deleted || kind != "entry" || !(where == SyncWorld::storagePath("seen.txt"))
            || readFile(localFile("seen.txt")) != theirs)
            return;
        deleted = true;
        fs::remove(localFile("seen.txt"));
    };
    EXPECT_NO_THROW(updateDown(file, false, recorder.callback()));
    spy->beforeRead = nullptr;
    ASSERT_TRUE(deleted);
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(file->local()->modified(), at(200));
    file->resetFailures();

    file->local()->setDeleted(at(300));
    deleteUp(file, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_FALSE(fs::exists(remoteFile("seen.txt")));
    EXPECT_TRUE(file->neitherExists());
}

// The same deletion, read and come to by the deletion pass while the download still runs: its
// patch has put the new content in place, and the File still records the server's older copy. The
// deletion took the server's content for a change the user never had and was refused, which took
// back the local side's deletion mark, and the download then recorded its content as in place. The
// File stood in step with a local copy no longer there, and nothing moved again: the server kept
// the file, the disk lacked it. The deletion waits for the download, and then reaches the server.
TEST_F(SyncDeleteTest, AFileDeletedWhileItsDownloadRunsWaitsForItAndGoesFromTheServer)
{
    const auto spy = boost::make_shared<SpyStorage>(local);
    list = FileList::New(spy, remote);
    const File::Ptr file = both("late.txt", "original", 100);
    const std::string theirs = "another client's new content";
    rewriteRemote("late.txt", theirs, at(200));
    file->remote()->setContent(at(200), theirs.size());
    Recorder deletions;
    bool deleted = false;
    spy->beforeRead = [&](const std::string& kind, const UnixPath& where) {
        if (deleted || kind != "entry" || !(where == SyncWorld::storagePath("late.txt"))
            || readFile(localFile("late.txt")) != theirs)
            return;
        deleted = true;
        fs::remove(localFile("late.txt"));
        file->local()->setDeleted(at(300));
        deleteUp(file, deletions.callback());
    };
    EXPECT_NO_THROW(updateDown(file, false, recorder.callback()));
    spy->beforeRead = nullptr;
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(deletions.records.empty()) << "the deletion waits for the download";
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    ASSERT_TRUE(file->local()->isDeleted()) << "the user's deletion, to carry over";
    EXPECT_EQ(file->local()->modified(), at(200));

    deleteUp(file, deletions.callback());
    EXPECT_EQ(deletions.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_FALSE(fs::exists(remoteFile("late.txt")));
    EXPECT_TRUE(file->neitherExists());
}

// The user deletes a new file the download has put in place after another client wrote it again
// within its listed second: the local side records the newer size, and the server's record, still
// the listed one, waits for the next read of the server. Before the watcher tells of the deletion,
// the update that confirms the server's record finds the copy missing. Created anew, the file came
// back, and the watcher, reading it there again, never told of the deletion. The server holds what
// the user deleted: its record takes that, the copy stays gone, and the deletion told next reaches
// the server. A server file written once more since holds what the user never had: it comes down.
TEST_F(SyncDeleteTest, AMissingCopyOfWhatTheServerHoldsIsNotCreatedAnewForTheServersLaggingRecord)
{
    for (const bool writtenOnceMore : {false, true}) {
        const std::string name = writtenOnceMore ? "twice.txt" : "lag.txt";
        SCOPED_TRACE(name);
        list = FileList::New(local, remote);
        list->root()->local()->setLinkRoot(true);
        writeRemote(name, "another client's file", at(200));
        const File::Ptr file = found<Remote>(name);
        rewriteRemote(name, "another client's file, written again", at(200));
        Actions::syncCreateFile<Remote, Local>(file, false, recorder.callback());
        ASSERT_TRUE(file->remote()->isModified()) << "the server's record waits for its next read";
        const std::string later = "another client's file, written once more";
        if (writtenOnceMore)
            rewriteRemote(name, later, at(200));

        fs::remove(localFile(name));
        updateDown(file, false, recorder.callback());
        if (writtenOnceMore) {
            EXPECT_EQ(readFile(localFile(name)), later);
            continue;
        }
        EXPECT_FALSE(fs::exists(localFile(name))) << "not created anew";
        EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);

        file->local()->setDeleted(at(300));
        deleteUp(file, recorder.callback());
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_FALSE(fs::exists(remoteFile(name)));
        EXPECT_TRUE(file->neitherExists());
    }
}

// So for a new file: the user deletes it the moment the download has put it in place, before it
// takes its times. Failed there, the download left the local side unrecorded, the deletion read
// as one of nothing, and the file came down again. The File records the file as made, and the
// deletion reaches the server; a file missing where the File records it, which the watcher may
// not have told of, is taken as deleted.
//
// So too where another client wrote the server file again within the second of its listed time,
// before the download read it: the download records the newer size on the local side only, and
// the server's record, still the listed size, read as a change after the version the user
// deleted. The deletion was refused and the file came back down, though the server held just
// what the user deleted. A server file written once more after the download (within the same
// second still) holds what the user never had, and stays.
TEST_F(SyncDeleteTest, ANewFileDeletedTheMomentItsDownloadPutItInPlaceGoesFromTheServer)
{
    enum Rewrite { AsListed, BeforeTheDownload, AfterTheDownloadToo };
    for (const Rewrite rewrite : {AsListed, BeforeTheDownload, AfterTheDownloadToo}) {
        static const char* const names[] = {"new.txt", "rewritten.txt", "rewritten-twice.txt"};
        const std::string name = names[rewrite];
        SCOPED_TRACE(name);
        const bool rewrittenInItsSecond = rewrite != AsListed;
        const auto spy = boost::make_shared<SpyStorage>(local);
        list = FileList::New(spy, remote);
        list->root()->local()->setLinkRoot(true);
        writeRemote(name, "another client's file", at(200));
        const File::Ptr file = found<Remote>(name);
        if (rewrittenInItsSecond)
            rewriteRemote(name, "another client's file, written again", at(200));
        bool deleted = false;
        spy->beforeSetTimes = [&](const UnixPath& where) {
            if (deleted || !(where == SyncWorld::storagePath(name)))
                return;
            deleted = true;
            fs::remove(localFile(name));
        };
        EXPECT_NO_THROW((Actions::syncCreateFile<Remote, Local>(file, false, recorder.callback())));
        spy->beforeSetTimes = nullptr;
        ASSERT_TRUE(deleted);
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_TRUE(file->local()->isDeleted()) << "the user's deletion, to carry over";

        file->resetFailures();
        const std::string later = "another client's file, written once more";
        if (rewrite == AfterTheDownloadToo)
            rewriteRemote(name, later, at(200));
        deleteUp(file, recorder.callback());
        if (rewrite == AfterTheDownloadToo) {
            EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_IGNORED);
            EXPECT_EQ(readFile(remoteFile(name)), later);
            continue;
        }
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_FALSE(fs::exists(remoteFile(name)));
        EXPECT_TRUE(file->neitherExists());
    }
}

// The user renames the new file instead, and the watcher takes the File's State to the new name
// and reads the file there before the download records it. The State stays where the watcher
// put it: put back at the download's name, it was taken as deleted there (or, where the rename
// came once the download had given the file its times and attributes, stood there in step with
// nothing), and the renamed file, which no later change makes the watcher read again, was left to
// no File and never went up.
TEST_F(SyncDeleteTest, ANewFileRenamedTheMomentItsDownloadPutItInPlaceKeepsTheWatchersMove)
{
    for (const bool afterItsTimes : {false, true}) {
        SCOPED_TRACE(afterItsTimes ? "renamed after its times" : "renamed before its times");
        const std::string name = afterItsTimes ? "timed.txt" : "new.txt";
        const std::string renamedName = "renamed-" + name;
        const auto spy = boost::make_shared<SpyStorage>(local);
        list = FileList::New(spy, remote);
        list->root()->local()->setLinkRoot(true);
        writeRemote(name, "another client's file", at(200));
        const File::Ptr file = found<Remote>(name);
        bool renamed = false;
        const auto rename = [&](const UnixPath& where) {
            if (renamed || !(where == SyncWorld::storagePath(name)))
                return;
            renamed = true;
            fs::rename(localFile(name), localFile(renamedName));
            // What the watcher does with the rename: the State moves along and the file is read there.
            const auto props = local->GetFileProps(SyncWorld::storagePath(renamedName));
            file->local()->path(SyncWorld::storagePath(renamedName), Timestamp::now());
            file->local()->setContent(props.getModified(), props.getCreated(), props.size);
        };
        if (afterItsTimes)
            spy->afterSetAttributes = rename;
        else
            spy->beforeSetTimes = rename;
        EXPECT_NO_THROW((Actions::syncCreateFile<Remote, Local>(file, false, recorder.callback())));
        spy->beforeSetTimes = nullptr;
        spy->afterSetAttributes = nullptr;
        ASSERT_TRUE(renamed);
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_FALSE(file->local()->isDeleted());
        EXPECT_EQ(file->local()->path(), SyncWorld::storagePath(renamedName));
        EXPECT_TRUE(file->local()->isPathChanged()) << "the user's rename, to carry over";
        file->drop();
    }
}

// The same for a new folder the user renames in letter case the moment it is made: the watcher's
// reading of the new name finds the File by its server folder's name and places the State there.
// The State stays: put back at the name the create made, it was taken as deleted there, the
// deletion went to the server, and the renamed folder was left to no File.
TEST_F(SyncDeleteTest, ANewFolderRenamedInLetterCaseTheMomentItWasMadeKeepsTheWatchersReading)
{
    const auto spy = boost::make_shared<SpyStorage>(local);
    list = FileList::New(spy, remote);
    list->root()->local()->setLinkRoot(true);
    makeRemoteFolder("dir-a", at(200));
    const File::Ptr folder = found<Remote>("dir-a");
    const auto reader = Sync::StateUpdater<Local>::New(list, &Sync::onLocalEntryGone);
    bool renamed = false;
    spy->afterCreateDirectory = [&](const UnixPath& where) {
        if (renamed || !(where == SyncWorld::storagePath("dir-a")))
            return;
        renamed = true;
        fs::rename(localFile("dir-a"), localFile("Dir-a"));
        reader->updatePath(SyncWorld::storagePath("Dir-a"), Sync::UpdateEntry);
    };
    EXPECT_NO_THROW((Actions::syncCreateDirectory<Remote, Local>(folder, recorder.callback())));
    spy->afterCreateDirectory = nullptr;
    ASSERT_TRUE(renamed);
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_FALSE(folder->local()->isDeleted());
    EXPECT_EQ(folder->local()->path(), SyncWorld::storagePath("Dir-a"));
    EXPECT_TRUE(folder->local()->isPathChanged()) << "the user's rename, to carry over";
    EXPECT_FALSE(fs::exists(localFile("dir-a")));
}

TEST_F(SyncDeleteTest, GoneAlreadyAndGoneOnBothSidesAreDone)
{
    // The destination is gone from the storage already: counted as done.
    const File::Ptr file = both("x.txt", "x", 10);
    fs::remove(localFile("x.txt"));
    file->local()->setDeleted(at(20));
    remote->DeleteFileObject(SyncWorld::storagePath("x.txt"), Timestamp());
    deleteUp(file, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_TRUE(file->neitherExists());

    // Deleted on both sides (at different times): the File is forgotten, no failure, and the
    // next pass finds nothing to do.
    const File::Ptr both_ = both("y.txt", "y", 10);
    fs::remove(localFile("y.txt"));
    remote->DeleteFileObject(SyncWorld::storagePath("y.txt"), Timestamp());
    both_->local()->setDeleted(at(20));
    both_->remote()->setDeleted(at(21));
    ASSERT_TRUE(both_->local()->isDeleted());
    ASSERT_TRUE(both_->remote()->isDeleted());
    recorder.records.clear();
    deleteUp(both_, recorder.callback());
    EXPECT_EQ(recorder.steps(), (Statuses{Sync::ACTION_STATUS_STARTED, Sync::ACTION_STATUS_COMPLETED}));
    EXPECT_EQ(both_->failureCount(), 0u);
    EXPECT_FALSE(both_->local()->isDeleted());
    recorder.records.clear();
    deleteDown(both_, recorder.callback());
    EXPECT_TRUE(recorder.records.empty());
}

// The destination renamed by its side while its deletion is on its way (after the action looked
// at the File, before the storage work): nothing is left under the old name. The File must stay,
// under the new name, and the entry, changed on its side after the deletion on the other, goes
// there again; dropping the File would leave the renamed entry unknown.
TEST_F(SyncDeleteTest, ADestinationRenamedWhileItsDeletionIsOnItsWayKeepsItsFile)
{
    const auto spy = boost::make_shared<SpyStorage>(local);
    list = FileList::New(spy, remote);
    for (const bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "a folder" : "a file");
        const std::string from = directory ? "dir" : "x.txt";
        const std::string to = directory ? "Dir" : "y.txt";
        if (directory) {
            makeLocalFolder(from);
            makeRemoteFolder(from, at(10));
        }
        const File::Ptr file = directory ? inStep(from) : both(from, "x", 10);
        file->remote()->setDeleted(at(20));
        bool renamed = false;
        spy->beforeRead = [&](const std::string&, const UnixPath& path) {
            if (renamed || !(path == storagePath(from)))
                return;
            renamed = true;
            fs::rename(localFile(from), localFile(to));
            list->findState<Local>(storagePath(from))->path(storagePath(to), Timestamp::now());
        };

        recorder.records.clear();
        deleteDown(file, recorder.callback());
        spy->beforeRead = nullptr;
        ASSERT_TRUE(renamed);
        EXPECT_TRUE(fs::exists(localFile(to)));
        EXPECT_EQ(list->findState<Local>(storagePath(to)), file->local());
        EXPECT_TRUE(file->local()->exists());
        EXPECT_FALSE(file->remote()->isDeleted()) << "the renamed entry goes to the server again";
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_IGNORED);
        EXPECT_EQ(file->failureCount(), 0u);
    }
}

TEST_F(SyncDeleteTest, AStorageRefusalResetsTheSourceAndCountsAFailure)
{
    const File::Ptr file = both("r.txt", "r", 10);
    fs::remove(localFile("r.txt"));
    file->local()->setDeleted(at(20));
    server.server().faults().add([] {
        auto rule = StorageServer::FaultRule();
        rule.kind = StorageServer::FaultKind::Status;
        rule.method = "DELETE";
        rule.path = "/r.txt";
        rule.status = 412;
        return rule;
    }());
    EXPECT_THROW(deleteUp(file, recorder.callback()), Sync::EStorage::InvalidState);
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_FAILED);
    EXPECT_EQ(file->failureCount(), 1u);
    EXPECT_FALSE(file->local()->isDeleted()) << "the source side is forgotten";
    EXPECT_TRUE(fs::exists(remoteFile("r.txt")));
}

} // namespace
