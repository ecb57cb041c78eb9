// Texts shown when the core gives no message of its own, or cannot be reached at all; the
// same words the core's error translation uses.
export const unexpectedError = 'Beklenmeyen bir hata oluştu.';
export const unreachable = 'Sunucuya ulaşılamadı. İnternet bağlantını kontrol et.';
