import { useEffect, useState, type MouseEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import { Bell, Mail, Trash2, UserPlus } from 'lucide-react';
import toast from 'react-hot-toast';
import { call, onUpdate } from '../bridge/bridge';
import { fallbackAvatar } from '../frame/images';
import { Dialog } from '../frame/overlay';
import { SidebarEntry } from '../frame/SidebarEntry';
import { useSession } from '../frame/session';
import type { NotificationItem } from '../bridge/api.gen';
import './notifications.css';

// Newest first; items without a time last.
const byTime = (a: NotificationItem, b: NotificationItem) =>
  (typeof b.createdAt === 'number' ? b.createdAt : -Infinity) - (typeof a.createdAt === 'number' ? a.createdAt : -Infinity);

// The sidebar's bell with its unread badge and the drop-down of the user's notifications. The
// list changes only through the live subscription.
export function NotificationPanel() {
  const { userData } = useSession();
  const navigate = useNavigate();
  const [items, setItems] = useState<NotificationItem[]>([]);
  const [open, setOpen] = useState(false);
  const uid = userData?.userID;

  useEffect(() => {
    if (!uid) return;
    let live = true;
    let listener = 0;
    const stop = onUpdate((u) => {
      if (u['@type'] === 'updateNotifications' && u.listener === listener) setItems([...u.items].sort(byTime));
    });
    call('listenNotifications', {})
      .then((r) => {
        if (live) listener = r.listener;
        else call('unsubscribe', { listener: r.listener }).catch(() => undefined);
      })
      .catch(() => undefined);
    return () => {
      live = false;
      stop();
      if (listener) call('unsubscribe', { listener }).catch(() => undefined);
      setItems([]);
    };
  }, [uid]);

  const unread = items.filter((i) => !i.read).length;

  function openItem(item: NotificationItem) {
    void call('markNotificationRead', { id: item.id }).catch(() => undefined);
    if (item.type === 'friend') navigate('/AddFriends');
    else if (item.type === 'message' && item.fromUid) navigate('/DirectMessaging', { state: { userID: item.fromUid } });
    else return;
    setOpen(false);
  }

  async function answer(e: MouseEvent, item: NotificationItem, accept: boolean) {
    e.stopPropagation();
    if (accept) {
      const r = item.fromUid ? await call('acceptFriendRequest', { uid: item.fromUid }).catch(() => ({ done: false })) : { done: false };
      if (!r.done) {
        toast.error('Bu istek artık geçerli değil');
        await call('updateNotification', { id: item.id, read: true }).catch(() => undefined);
        return;
      }
    }
    await call('updateNotification', { id: item.id, read: true, responded: true, accepted: accept }).catch(() => undefined);
  }

  function remove(e: MouseEvent, item: NotificationItem) {
    e.stopPropagation();
    void call('deleteNotification', { id: item.id }).catch(() => undefined);
  }

  return (
    <>
      <SidebarEntry label="Bildirimler" icon={<Bell size={22} />} badge={unread} onClick={() => setOpen((o) => !o)} />
      <Dialog open={open} onOpenChange={setOpen} backdrop={false} className="notification-panel" testId="notification-panel"
        titleClassName="notification-title" title={
          <>
            Bildirimler {unread > 0 && <span className="notification-count" data-testid="unread-count">{unread}</span>}
          </>
        }>
        <div className="notification-list custom-scrollbar">
          {items.length === 0 && (
            <div className="notification-empty">
              <Bell size={28} aria-hidden />
              Bildirim bulunmuyor
            </div>
          )}
          {items.map((item) => {
            const friend = item.type === 'friend';
            return (
              <div key={item.id} className="notification-item" data-read={item.read} data-testid="notification-item" role="button" tabIndex={0}
                onClick={() => openItem(item)} onKeyDown={(e) => e.key === 'Enter' && openItem(item)}>
                <div className="notification-photo">
                  <img src={item.photo || fallbackAvatar} alt="" />
                  <span className="notification-kind" data-kind={friend ? 'friend' : 'mail'}>
                    {friend ? <UserPlus size={10} /> : <Mail size={10} />}
                  </span>
                </div>
                <div className="notification-body">
                  <div className="notification-head">
                    <span className="notification-user" dir="auto">{item.user || 'Kullanıcı'}</span>
                    {!item.read && <span className="notification-dot" aria-label="okunmadı" />}
                    <button type="button" className="notification-delete" title="Bildirimi sil" onClick={(e) => remove(e, item)}>
                      <Trash2 size={14} />
                    </button>
                  </div>
                  <div className="notification-text" dir="auto">
                    {item.message || (friend ? 'Size arkadaşlık isteği gönderdi' : 'Yeni bir mesaj gönderdi')}
                  </div>
                  {friend && !item.responded && (
                    <div className="notification-answers">
                      <button type="button" className="notification-accept" onClick={(e) => answer(e, item, true)}>Kabul Et</button>
                      <button type="button" className="notification-decline" onClick={(e) => answer(e, item, false)}>Reddet</button>
                    </div>
                  )}
                  {friend && item.responded && (
                    <div className="notification-answered">{item.accepted ? 'Kabul edildi' : 'Reddedildi'}</div>
                  )}
                  <div className="notification-age">{item.age}</div>
                </div>
              </div>
            );
          })}
        </div>
      </Dialog>
    </>
  );
}
